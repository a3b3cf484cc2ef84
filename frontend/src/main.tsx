import { createRoot } from "react-dom/client";
import { AppRoot } from "./components/AppRoot";

createRoot(document.getElementById("root")!).render(<AppRoot />);
