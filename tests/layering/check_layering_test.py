#!/usr/bin/env python3
"""The layering check on small trees: it passes a tree that keeps the table and
names the file, line and folders of every edge that breaks it."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
CHECK = HERE / "check_layering.py"

# A tree that keeps the table: every folder includes and links only downwards.
CLEAN = {
    "src/base/log.hpp": "#pragma once\n",
    "src/base/CMakeLists.txt": "add_library(quorl_base STATIC log.cpp)\n",
    "src/vtcore/screen.hpp": '#pragma once\n#include "base/log.hpp"\n#include <vector>\n',
    "src/vtcore/CMakeLists.txt": "add_library(quorl_vtcore STATIC screen.cpp)\n"
                                 "target_link_libraries(quorl_vtcore PUBLIC quorl_base PkgConfig::UTF8PROC)\n",
    "src/gvt/include/gvt.h": "#pragma once\n",
    "src/gvt/gvt_terminal.hpp": '#include "gvt.h"\n#include "vtcore/screen.hpp"\n',
    "src/gvt/CMakeLists.txt": "add_library(quorl_gvt STATIC gvt.cpp)\n"
                              "target_link_libraries(quorl_gvt PUBLIC quorl_vtcore)\n",
    "src/daemon/state.hpp": '#include "gvt.h"\n#include "base/log.hpp"\n',
    "src/daemon/CMakeLists.txt": "add_library(quorl_daemon STATIC state.cpp)\n"
                                 "target_link_libraries(quorl_daemon PUBLIC quorl_base\n  PRIVATE quorl_gvt)\n",
    "src/quorl/main.cpp": '#include "base/log.hpp"\n#include "quorl/help.hpp"\n',
    "src/quorl/help.hpp": "#pragma once\n",
}


def run_check(files):
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for name, text in files.items():
            path = root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        done = subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True,
                              timeout=60)
        return done.returncode, done.stdout


class LayeringCheck(unittest.TestCase):
    def test_a_tree_that_keeps_the_table_passes(self):
        code, out = run_check(CLEAN)
        self.assertEqual(code, 0, out)

    def test_each_back_edge_is_named_with_its_place(self):
        cases = [
            # (what, changed files, expected line)
            ("a lower folder including a higher one",
             {"src/vtcore/screen.hpp": '#pragma once\n#include "base/log.hpp"\n#include "daemon/state.hpp"\n'},
             "src/vtcore/screen.hpp:3: vtcore includes daemon/state.hpp from daemon; vtcore may use only base, vtcore"),
            ("a folder including one beside it",
             {"src/quorl/main.cpp": '#include "vtcore/screen.hpp"\n'},
             "src/quorl/main.cpp:1: quorl includes vtcore/screen.hpp from vtcore; quorl may use only base, quorl"),
            ("a header reached through an exported include folder",
             {"src/vtcore/screen.hpp": '#include <gvt.h>\n'},
             "src/vtcore/screen.hpp:1: vtcore includes gvt.h from gvt"),
            ("a link against a higher library, on a later line of the call",
             {"src/vtcore/CMakeLists.txt": "add_library(quorl_vtcore STATIC screen.cpp)\n"
                                           "target_link_libraries(quorl_vtcore\n  PUBLIC quorl_base quorl_gvt)\n"},
             "src/vtcore/CMakeLists.txt:2: vtcore links quorl_gvt from gvt"),
            ("a folder the table does not know",
             {"src/extra/thing.hpp": "#pragma once\n"},
             "src/extra: not in the layering table"),
        ]
        for what, changes, expected in cases:
            with self.subTest(what):
                code, out = run_check({**CLEAN, **changes})
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)
                self.assertEqual(sum(1 for line in out.splitlines() if line.startswith("src/")), 1, out)


if __name__ == "__main__":
    unittest.main()
