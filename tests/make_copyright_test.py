#!/usr/bin/python3
"""The package's copyright file as tools/make_copyright.py writes it from a license-checker
listing: grouping, copyright statements, licence paragraphs, and the refusals."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools",
                      "make_copyright.py")
MIT = "MIT License\n\nCopyright (c) {}\n\nPermission is hereby granted, free of charge.\n"


def package(licences, holder=None, text=None, publisher=""):
    return {"licenses": licences, "copyright": f"Copyright (c) {holder}" if holder else "",
            "licenseText": text if text is not None else MIT.format(holder or "someone"),
            "publisher": publisher}


class MakeCopyright(unittest.TestCase):
    def run_script(self, listing):
        work = tempfile.mkdtemp()
        self.addCleanup(subprocess.run, ["rm", "-rf", work])
        licence = os.path.join(work, "LICENSE")
        with open(licence, "w") as f:
            f.write("Copyright 2026 Quillan. All rights reserved.\n\nSecond paragraph.\n")
        with open(os.path.join(work, "listing.json"), "w") as f:
            json.dump(listing, f)
        out = os.path.join(work, "copyright")
        ran = subprocess.run(
            [sys.executable, SCRIPT, "--out", out, "--licence", licence, "--contact", "Q <q@x>",
             "--source", "https://quillan.example", "--npm", os.path.join(work, "listing.json")],
            capture_output=True, text=True)
        if not os.path.exists(out):
            return ran, None
        with open(out, encoding="utf-8") as f:
            return ran, f.read()

    def paragraphs(self, text):
        return text.rstrip("\n").split("\n\n")

    def test_packages_of_one_holder_and_licence_share_a_paragraph(self):
        ran, text = self.run_script({
            "a@1.0.0": package("MIT", "Meta"), "b@2.0.0": package("MIT", "Meta"),
            "@scope/c@3.0.0": package("MIT", "Other")})
        self.assertEqual(ran.returncode, 0, ran.stderr)
        files = [p for p in self.paragraphs(text) if p.startswith("Files: frontend/")]
        self.assertEqual(len(files), 2)
        self.assertIn("Files: frontend/node_modules/a/*\n       frontend/node_modules/b/*\n"
                      "Copyright: Copyright (c) Meta\nLicense: MIT\n"
                      "Comment: From npm: a 1.0.0, b 2.0.0.", files)
        self.assertTrue(any("frontend/node_modules/@scope/c/*" in p for p in files))
        # One stand-alone text per licence, without any package's copyright line.
        mit = [p for p in self.paragraphs(text) if p.startswith("License: MIT\n")]
        self.assertEqual(mit, ["License: MIT\n MIT License\n .\n"
                               " Permission is hereby granted, free of charge."])

    def test_own_code_comes_first_and_keeps_the_repository_licence(self):
        ran, text = self.run_script({})
        self.assertEqual(ran.returncode, 0, ran.stderr)
        paragraphs = self.paragraphs(text)
        self.assertTrue(paragraphs[0].startswith("Format: https://www.debian.org/"))
        self.assertEqual(paragraphs[1],
                         "Files: *\nCopyright: 2026 Quillan\nLicense: all-rights-reserved")
        self.assertIn("License: all-rights-reserved\n Copyright 2026 Quillan. All rights"
                      " reserved.\n .\n Second paragraph.", paragraphs)
        self.assertIn("License: MPL-2.0\n On Debian systems, the complete text of this licence"
                      " can be found in\n /usr/share/common-licenses/MPL-2.0.", paragraphs)

    def test_statements_and_expressions(self):
        ran, text = self.run_script({
            # No statement found by license-checker: the licence file's own line.
            "quiet@1.0.0": package("ISC", text="ISC\n\nCopyright 2020 Quiet Person\n\nText.\n"),
            # Nothing at all: the publisher.
            "anon@1.0.0": package("MIT", text="Permission is hereby granted.\n",
                                  publisher="The Anon Team"),
            "dual@1.0.0": package("(MIT OR Apache-2.0)", "Dual"),
            "guessed@1.0.0": package("MIT*", "Guess")})
        self.assertEqual(ran.returncode, 0, ran.stderr)
        self.assertIn("Copyright: Copyright 2020 Quiet Person\nLicense: ISC", text)
        self.assertIn("Copyright: The Anon Team\nLicense: MIT", text)
        self.assertIn("Copyright: Copyright (c) Dual\nLicense: MIT or Apache-2.0", text)
        self.assertIn("Copyright: Copyright (c) Guess\nLicense: MIT\n", text)
        self.assertIn("License: Apache-2.0\n On Debian systems", text)

    def test_a_licence_that_cannot_be_stated_writes_no_file(self):
        for licences in ("UNKNOWN", "UNLICENSED", "Custom: https://x.example/licence",
                         "MIT OR Apache-2.0 AND BSD-3-Clause", ["MIT", "ISC"]):
            with self.subTest(licences=licences):
                ran, text = self.run_script({"good@1.0.0": package("MIT", "G"),
                                             "odd@2.0.0": package(licences, "O")})
                self.assertEqual(ran.returncode, 1)
                self.assertIn("odd@2.0.0", ran.stderr)
                self.assertIsNone(text)

    def test_a_licence_no_package_holds_alone_has_no_text_to_give(self):
        ran, text = self.run_script({"dual@1.0.0": package("(MIT OR Zlib)", "Dual")})
        self.assertEqual(ran.returncode, 1)
        self.assertIn("no licence text for MIT", ran.stderr)
        self.assertIsNone(text)


if __name__ == "__main__":
    unittest.main()
