#!/usr/bin/env python3
"""scripts/build-targets, which the run, picture, hostile and benchmark scripts build with:
quiet when the build succeeds, the compiler's own words when it fails."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = sys.argv.pop(1) if len(sys.argv) > 1 else "scripts/build-targets"

PROJECT = """cmake_minimum_required(VERSION 3.16)
project(probe CXX)
add_executable(good good.cpp)
add_executable(bad bad.cpp)
"""


class BuildTargetsTest(unittest.TestCase):
    def setUp(self):
        # The script builds the project it lies in: a copy of it in a tiny project of its own.
        self.root = tempfile.mkdtemp(prefix="build-targets-")
        self.addCleanup(shutil.rmtree, self.root)
        os.mkdir(os.path.join(self.root, "scripts"))
        shutil.copy(SCRIPT, os.path.join(self.root, "scripts", "build-targets"))
        files = {"CMakeLists.txt": PROJECT, "good.cpp": "int main() { return 0; }\n",
                 "bad.cpp": "int main() { return undeclared_name; }\n"}
        for name, text in files.items():
            with open(os.path.join(self.root, name), "w") as out:
                out.write(text)

    def build(self, *targets):
        return subprocess.run(["bash", os.path.join(self.root, "scripts", "build-targets"),
                               os.path.join(self.root, "build"), *targets],
                              capture_output=True, text=True, timeout=240)

    def test_success_is_quiet_and_a_compile_error_is_shown(self):
        good = self.build("good")
        self.assertEqual((good.returncode, good.stdout, good.stderr), (0, "", ""))
        bad = self.build("bad")
        self.assertNotEqual(bad.returncode, 0)
        self.assertIn("undeclared_name", bad.stderr)
        self.assertIn("error", bad.stderr)


if __name__ == "__main__":
    unittest.main()
