"""The examples' configuration files as data, for the end-to-end tests that change an example's values:
read with Python's TOML reader, changed by key path, and written back as TOML that reads the same (the
comments are dropped; inline tables become tables, which a TOML reader does not tell apart)."""
import copy
import json
import math
import os
import re
import tomllib

from run_common import SOURCE, write

EXAMPLES = os.path.join(SOURCE, "examples")


def toml_value(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        if math.isnan(v):
            return "nan"
        if math.isinf(v):
            return "inf" if v > 0 else "-inf"
        return repr(v)
    if isinstance(v, str):
        return json.dumps(v)
    if isinstance(v, list):
        return "[" + ", ".join(toml_value(x) for x in v) + "]"
    if isinstance(v, dict):
        return "{ " + ", ".join("%s = %s" % (toml_key(k), toml_value(x)) for k, x in v.items()) + " }"
    raise TypeError(v)


def toml_key(k):
    return k if re.fullmatch(r"[A-Za-z0-9_-]+", k) else json.dumps(k)


def dump(doc):
    """A TOML text that reads back as `doc`: each table's plain values first, then its tables and arrays
    of tables."""
    lines = []

    def table(d, name):
        subs = []
        for k, v in d.items():
            if isinstance(v, dict) or (isinstance(v, list) and v and all(isinstance(x, dict) for x in v)):
                subs.append((k, v))
            else:
                lines.append("%s = %s" % (toml_key(k), toml_value(v)))
        for k, v in subs:
            sub = name + [toml_key(k)]
            for item in (v if isinstance(v, list) else [v]):
                lines.append(("[[%s]]" if isinstance(v, list) else "[%s]") % ".".join(sub))
                table(item, sub)

    table(doc, [])
    return "\n".join(lines) + "\n"


def paths(node, keep, path=()):
    """The paths (keys and array indices) below a node of every value for which keep(path, value)."""
    if isinstance(node, dict):
        for k, v in node.items():
            yield from paths(v, keep, path + (k,))
    elif isinstance(node, list):
        for i, v in enumerate(node):
            yield from paths(v, keep, path + (i,))
    if path and keep(path, node):
        yield path


def label(path):
    """A path as a reader finds the key: initial.nuclei[1].radius; the entry's own table left out."""
    text = ""
    for p in path:
        text += "[%d]" % p if isinstance(p, int) else ("." if text else "") + p
    return text.replace("app_plugin[0].config.", "")


class Example:
    """A framework file of examples/ and the solver's file its entry names: `docs` maps each file's name
    (relative to the repository root, as the example gives it) to its parsed TOML."""

    def __init__(self, file_name):
        self.framework = "examples/" + file_name
        self.docs = {self.framework: self._load(self.framework)}
        entry = self.docs[self.framework].get("app_plugin", [{}])[0]
        self.solver = entry.get("name")
        self.category = entry.get("category")
        named = entry.get("config", {}).get("config_file")
        if named and named not in self.docs:
            self.docs[named] = self._load(named)

    @staticmethod
    def _load(name):
        with open(os.path.join(SOURCE, name), "rb") as f:
            return tomllib.load(f)

    def copy(self):
        return copy.deepcopy(self)

    def floats(self):
        """(file, path) of every float the files hold."""
        for name, doc in self.docs.items():
            for path in paths(doc, lambda p, v: isinstance(v, float)):
                yield name, path

    def get(self, name, path):
        node = self.docs[name]
        for p in path:
            node = node[p]
        return node

    def values(self, key):
        """The values of every key of this name, wherever it is."""
        return [self.get(n, p) for n, doc in self.docs.items() for p in paths(doc, lambda p, v: p[-1] == key)]

    def set(self, name, path, value):
        node = self.docs[name]
        for p in path[:-1]:
            node = node[p]
        node[path[-1]] = value

    def set_all(self, key, value):
        """Sets every key of this name, wherever it is, to `value`; returns how many there were."""
        found = [(n, p) for n, doc in self.docs.items() for p in paths(doc, lambda p, v: p[-1] == key)]
        for n, p in found:
            self.set(n, p, value)
        return len(found)

    def write(self, directory):
        for name, doc in self.docs.items():
            path = os.path.join(directory, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            write(path, dump(doc))


def examples():
    """Every example framework file of a solver, by file name."""
    found = [Example(f) for f in sorted(os.listdir(EXAMPLES)) if f.endswith(".toml") and not f.endswith(".config.toml")]
    return [e for e in found if e.category == "solver"]
