#!/usr/bin/env python3
"""check_layering.py [SOURCE_DIR]: the layering rules of the source tree.

1. A header under app/ is included only from its own module (the first folder under app/), except
   the headers every module may use: the base library (app/base), the runtime (app/kerdosem),
   app/common_lib (with the configuration library) and the single headers listed in SHARED_HEADERS.
   appcore, the program whose module table names every row's functions, includes each module's
   header. Device code, update/, sim/ and drv/ are checked; tests may include what they test.
2. No include arrow points up: the device code stands in layers (LAYERS: app/base, then
   app/kerdosem, then the files of app/common_lib itself, then its sub-libraries, then the modules,
   then appcore), and no file under app/ includes a header of a layer above its own.
3. No library links in a cycle: the target_link_libraries calls of every CMakeLists.txt form a graph
   without cycles, and no CMake file gets a cycle through the linker by a link multiplicity or by
   naming a library twice in one call.

Prints every breach and exits 1, or exits 0 when the tree keeps both rules.
"""
import os
import re
import sys

SHARED_MODULES = {"base", "kerdosem", "common_lib"}
# Single headers of a module that other modules include by design (one line each).
SHARED_HEADERS = {
    "hal/include/pl_line_msgs.h",  # the line protocol between pl_ctrl (and if_ctrl) and hal_ctrl
    "vl_ctrl/include/vl_func.h",  # the line predicates and MSG_CE_VL_COMMON builders of vl_ctrl
    "service/include/sv_msgs.h",  # the service messages of sv_ctrl and their builders
    "trace/trace_block.h",  # the trace block: trace_ctrl's loop keeps it, the trace files fill it
    "trace/trace_files.h",  # the trace-file operations that trace_ctrl's loop calls
    "main_ctrl/main_ctrl/msg_2_appl_layout.h",  # the field layout of the scripts' text command
    "networking/ip/include/ipv6e_msgs.h",  # the IPv6 events and the registration at ipv6e_ctrl
    "networking/ip/voip/mos/e_model/source/e_model.h",  # the E-model that rates the VoIP tests' calls
    "test/ethernet/include/pkt_gen_msgs.h",  # the messages between the Ethernet tests and pkt_gen_ctrl
}
COMPOSITION_ROOT = "appcore"
# The layers of app/, lowest first: (name, test on the path under app/). A path takes the first
# layer whose test it passes; everything else is a module.
LAYERS = (
    ("base", lambda p: p.startswith("base/")),
    ("kerdosem", lambda p: p.startswith("kerdosem/")),
    ("common_lib", lambda p: p.startswith("common_lib/") and p.count("/") == 1),
    ("common_lib sub-library", lambda p: p.startswith("common_lib/")),
    ("module", lambda p: not p.startswith(COMPOSITION_ROOT + "/")),
    (COMPOSITION_ROOT, lambda p: True),
)
CHECKED_TREES = ("app", "update", "sim", "drv")
SOURCE_SUFFIXES = (".c", ".cpp", ".h", ".def")
SKIPPED_DIRS = {".git"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
LINK = re.compile(r"target_link_libraries\s*\(([^)]*)\)", re.S)
ALIAS = re.compile(r"add_library\s*\(\s*(\S+)\s+ALIAS\s+(\S+)\s*\)")
LINK_KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "LINK_PUBLIC", "LINK_PRIVATE", "LINK_INTERFACE_LIBRARIES"}


def walk(top, wanted):
    for root, dirs, files in os.walk(top):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS and not d.startswith("build"))
        for f in sorted(files):
            if wanted(f):
                yield os.path.join(root, f)


def module_of(rel):
    """app/<module>/... for device code; the tree's own name for update/, sim/ and drv/."""
    parts = rel.split(os.sep)
    if parts[0] == "app" and len(parts) > 2:
        return parts[1]
    return parts[0]


def include_breaches(src):
    breaches = []
    for tree in CHECKED_TREES:
        for path in walk(os.path.join(src, tree), lambda f: f.endswith(SOURCE_SUFFIXES)):
            rel = os.path.relpath(path, src)
            own = module_of(rel)
            if own == COMPOSITION_ROOT:
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for header in INCLUDE.findall(text):
                if not os.path.isfile(os.path.join(src, "app", header)):
                    continue
                theirs = header.split("/")[0]
                if theirs == own or theirs in SHARED_MODULES or header in SHARED_HEADERS:
                    continue
                breaches.append(f"{rel}: includes {header} of module {theirs}")
    return breaches


def layer_of(path):
    """The index in LAYERS of a path under app/."""
    return next(i for i, (_, test) in enumerate(LAYERS) if test(path))


def upward_includes(src):
    breaches = []
    top = os.path.join(src, "app")
    for path in walk(top, lambda f: f.endswith(SOURCE_SUFFIXES)):
        rel = os.path.relpath(path, top)
        own = layer_of(rel)
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for header in INCLUDE.findall(text):
            if not os.path.isfile(os.path.join(top, header)):
                continue
            theirs = layer_of(header)
            if theirs > own:
                breaches.append(f"app/{rel} ({LAYERS[own][0]}): includes {header} of the layer above "
                                f"({LAYERS[theirs][0]})")
    return breaches


def link_graph(src):
    edges, aliases, forced = {}, {}, []  # forced: cycles made to link by the linker
    for path in walk(src, lambda f: f == "CMakeLists.txt" or f.endswith(".cmake")):
        rel = os.path.relpath(path, src)
        with open(path, encoding="utf-8") as f:
            text = re.sub(r"#[^\n]*", "", f.read())
        if "LINK_INTERFACE_MULTIPLICITY" in text:
            forced.append(f"{rel}: sets LINK_INTERFACE_MULTIPLICITY")
        for alias, target in ALIAS.findall(text):
            aliases[alias] = target
        for args in LINK.findall(text):
            words = args.split()
            if not words or "$" in words[0]:
                continue
            deps = [w for w in words[1:] if w not in LINK_KEYWORDS and "::" not in w and "$" not in w
                    and not w.startswith("-")]
            twice = sorted({d for d in deps if deps.count(d) > 1})
            if twice:
                forced.append(f"{rel}: {words[0]} links {', '.join(twice)} twice")
            edges.setdefault(words[0], set()).update(deps)
    resolved = {}
    for lib, deps in edges.items():
        resolved.setdefault(aliases.get(lib, lib), set()).update(aliases.get(d, d) for d in deps)
    return resolved, forced


def cycles(graph):
    found, state, stack = [], {}, []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for dep in sorted(graph.get(node, ())):
            if state.get(dep) == "open":
                found.append(stack[stack.index(dep):] + [dep])
            elif dep not in state:
                visit(dep)
        stack.pop()
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            visit(node)
    return found


def main():
    src = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    problems = include_breaches(src)
    problems += upward_includes(src)
    graph, forced = link_graph(src)
    problems += forced
    problems += ["libraries link in a cycle: " + " -> ".join(c) for c in cycles(graph)]
    for p in problems:
        print(p)
    if problems:
        return 1
    print(f"layering kept: {len(graph)} linking targets, no cycle, no cross-module include, "
          "no include upwards")
    return 0


if __name__ == "__main__":
    sys.exit(main())
