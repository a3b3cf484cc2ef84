#!/usr/bin/python3
"""Writes the package's machine-readable copyright file (Debian copyright format 1.0).

It covers what the executable carries: the launcher's own code under the repository's LICENSE,
the built-in root certificates, and, when the page is the real front end, the npm packages it
is built from, as license-checker lists them (the page's production dependencies, with
the copyright statement and licence text read from each package's licence file).

  make_copyright.py --out FILE --licence LICENSE --contact CONTACT [--source URL]
                    [--npm LICENSE_CHECKER_JSON]

Fails with a message naming the package when a licence cannot be stated exactly (unknown,
custom or ambiguous), so that no incomplete file is written.
"""
import argparse
import json
import os
import re
import sys

FORMAT = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
COMMON_LICENCES = "/usr/share/common-licenses"
SPDX_ID = re.compile(r"^[A-Za-z0-9.+-]+$")
COPYRIGHT_LINE = re.compile(r"^\s*(copyright\b|\(c\)|©)", re.IGNORECASE)


class Failure(Exception):
    pass


def text_block(text):
    """A multi-line field value: every line indented, empty lines as '.'."""
    lines = [line.rstrip().replace("\t", "    ") for line in text.strip("\n").splitlines()]
    while lines and not lines[-1]:
        lines.pop()
    return "\n".join(" " + line if line else " ." for line in lines)


def licence_names(package, licences):
    """The licence of one package as copyright-format names joined by 'or' / 'and'."""
    if not isinstance(licences, str):
        raise Failure(f"{package}: several licences without saying how they combine: {licences}")
    expression = licences.strip()
    # license-checker marks a licence it read from the licence file, not package.json, with *.
    expression = expression.rstrip("*")
    if expression.startswith("(") and expression.endswith(")"):
        expression = expression[1:-1]
    words = expression.split()
    names = words[0::2]
    operators = {word.upper() for word in words[1::2]}
    if not words or len(words) % 2 == 0 or not operators <= {"OR", "AND"} or len(operators) > 1:
        raise Failure(f"{package}: licence expression not understood: {licences}")
    for name in names:
        if not SPDX_ID.match(name) or name.upper() in ("UNKNOWN", "UNLICENSED"):
            raise Failure(f"{package}: no usable licence ({licences})")
    joiner = f" {operators.pop().lower()} " if operators else ""
    return names, joiner.join(names)


def copyright_statement(package, info):
    """The package's copyright statement: license-checker's, else the licence file's first
    copyright line, else the publisher."""
    statement = (info.get("copyright") or "").strip()
    if not statement:
        for line in (info.get("licenseText") or "").splitlines():
            if COPYRIGHT_LINE.match(line):
                statement = line.strip()
                break
    # A statement read up to a separator line of the licence file.
    statement = re.sub(r"[.\s]*-{3,}.*$", "", statement)
    statement = re.sub(r"\.{2,}", ".", statement).strip()
    if statement:
        return statement
    if info.get("publisher"):
        return info["publisher"].strip()
    return f"the authors of {package} (its licence file names none)"


def generic_text(licence_text):
    """A licence text without its copyright lines, to stand for every package under it."""
    lines = [line for line in licence_text.splitlines() if not COPYRIGHT_LINE.match(line)]
    # The empty lines around a removed line become one.
    return re.sub(r"\n\s*\n(\s*\n)+", "\n\n", "\n".join(lines)).strip("\n")


def npm_paragraphs(listing, licence_texts):
    """Files paragraphs for the npm packages, one per licence and copyright statement."""
    groups = {}
    for key in sorted(listing):
        info = listing[key]
        name, _, version = key.rpartition("@")
        names, field = licence_names(key, info.get("licenses"))
        statement = copyright_statement(key, info)
        # Where the package lies, so that two versions of one package (one nested in the
        # other's node_modules) are told apart.
        path = info.get("path") or ""
        where = (path[path.find("node_modules/"):] if "node_modules/" in path
                 else f"node_modules/{name}")
        groups.setdefault((field, statement), []).append((name, version, where))
        if len(names) == 1 and info.get("licenseText"):
            licence_texts.setdefault(names[0], generic_text(info["licenseText"]))
        for each in names:
            licence_texts.setdefault(each, None)
    paragraphs = []
    for (field, statement), packages in sorted(groups.items(), key=lambda g: g[1][0]):
        files = "\n       ".join(f"frontend/{where}/*" for _, _, where in packages)
        versions = ", ".join(f"{name} {version}" for name, version, _ in packages)
        paragraphs.append(
            f"Files: {files}\nCopyright: {statement}\nLicense: {field}\n"
            f"Comment: From npm: {versions}.")
    return paragraphs


def licence_paragraph(name, text):
    common = os.path.join(COMMON_LICENCES, name)
    if os.path.isfile(common):
        return (f"License: {name}\n On Debian systems, the complete text of this licence can be"
                f" found in\n {common}.")
    if not text:
        raise Failure(f"no licence text for {name}: no package names it alone")
    return f"License: {name}\n{text_block(text)}"


def copyright_file(args):
    with open(args.licence, encoding="utf-8") as f:
        own_licence = f.read()
    licence_texts = {"MPL-2.0": None}
    paragraphs = [
        f"Format: {FORMAT}\nUpstream-Name: Quillan Launcher\nUpstream-Contact: {args.contact}\n"
        + (f"Source: {args.source}\n" if args.source else "") +
        "Comment: The executable carries, besides the launcher's own code, the Mozilla list of\n"
        " root certificates as Debian's ca-certificates ships it and, built into its page,\n"
        " the page's npm packages listed below.",
        "Files: *\nCopyright: 2026 Quillan\nLicense: all-rights-reserved",
        "Files: /etc/ssl/certs/ca-certificates.crt\nCopyright: Mozilla Contributors\n"
        "License: MPL-2.0\nComment: The root certificates, from Debian's ca-certificates, built\n"
        " into the executable.",
    ]
    if args.npm:
        with open(args.npm, encoding="utf-8") as f:
            paragraphs += npm_paragraphs(json.load(f), licence_texts)
    paragraphs.append(f"License: all-rights-reserved\n{text_block(own_licence)}")
    paragraphs += [licence_paragraph(name, licence_texts[name]) for name in sorted(licence_texts)]
    return "\n\n".join(paragraphs) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--licence", required=True)
    parser.add_argument("--contact", required=True)
    parser.add_argument("--source", default="")
    parser.add_argument("--npm")
    args = parser.parse_args()
    try:
        text = copyright_file(args)
    except (Failure, OSError, ValueError) as failure:
        print(f"make_copyright.py: {failure}", file=sys.stderr)
        return 1
    temporary = args.out + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(temporary, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
