// Stand-in for the front end: marks the page as started. The window's lower part stays
// unpainted, so the desktop shows through there.
document.getElementById("bar").dataset.ready = "1";
