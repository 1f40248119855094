"""The collection's sanity checks that need nothing from the network:
ansible-test's own sanity tests that have no requirements to install, then
what its validate-modules and ansible-doc tests would check, here with
ansible-core alone: every module compiles, imports only the standard library
and ansible-core, has documentation that ansible-doc renders, whose options
are exactly those it declares (type, default, required, no_log for secrets)
and whose examples and return values parse; the module group lists every
module; the example playbooks pass ansible-playbook's syntax check.

usage: python3 offline.py [unittest arguments]
Runs under the Python of ansible-core (it switches to it when started with
another); ansible-test runs in a network namespace of its own where one can
be made, so that nothing it does can reach out."""
import ast
import glob
import json
import os
import py_compile
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keep the source folder clean
HERE = os.path.dirname(os.path.abspath(__file__))
COLLECTION = os.path.dirname(os.path.dirname(HERE))
COLLECTIONS_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(COLLECTION)))
MODULES = sorted(os.path.splitext(os.path.basename(p))[0]
                 for p in glob.glob(os.path.join(COLLECTION, "plugins", "modules", "*.py")))
NAMESPACE, NAME = os.path.basename(os.path.dirname(COLLECTION)), os.path.basename(COLLECTION)
FQCN = NAMESPACE + "." + NAME

# ansible-test's sanity tests that install nothing (no requirements file),
# one a line, each with whether it runs only where it is offered.
with open(os.path.join(HERE, "offline-tests.txt")) as f:
    OFFLINE_SANITY = [(words[0], words[1:] == ["if-offered"])
                      for words in (line.split() for line in f if not line.startswith("#")) if words]
# Option names whose values are secrets, as validate-modules reads them.
SECRET_WORDS = ("token", "password", "passphrase", "secret", "key")


def ansible_python():
    path = shutil.which("ansible-playbook")
    if not path:
        sys.exit("no ansible-playbook: tools/install-deps.sh installs ansible-core")
    with open(path) as f:
        return f.readline()[2:].strip().split()[0]


try:
    import yaml
    from ansible.module_utils.common.arg_spec import ArgumentSpecValidator  # noqa: F401
except ImportError:
    if os.environ.get("QUOR_SANITY_REEXEC"):
        raise
    os.environ["QUOR_SANITY_REEXEC"] = "1"
    os.execv(ansible_python(), [ansible_python(), os.path.abspath(__file__), *sys.argv[1:]])

ENV = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=COLLECTIONS_ROOT, ANSIBLE_NOCOLOR="1",
           PYTHONDONTWRITEBYTECODE="1")


def run(*cmd, cwd=None):
    done = subprocess.run(cmd, capture_output=True, text=True, env=ENV, cwd=cwd, timeout=300)
    if done.returncode != 0:
        raise AssertionError("%s exited with %d:\n%s%s" % (" ".join(cmd), done.returncode, done.stdout, done.stderr))
    return done.stdout


def module_path(name):
    return os.path.join(COLLECTION, "plugins", "modules", name + ".py")


def options_of(name):
    """The options the module declares, read from its source without running main()."""
    import runpy
    sys.path.insert(0, COLLECTIONS_ROOT)
    try:
        return runpy.run_path(module_path(name), run_name="sanity_" + name)["module_options"]()
    finally:
        sys.path.remove(COLLECTIONS_ROOT)


def doc_of(name):
    return json.loads(run("ansible-doc", "-t", "module", "-j", FQCN + "." + name))[FQCN + "." + name]


class AnsibleTestSanity(unittest.TestCase):
    def test_offline_sanity_tests(self):
        cmd = ["ansible-test", "sanity", "--python", "%d.%d" % sys.version_info[:2]]
        isolate = ["unshare", "--net"] if os.geteuid() == 0 else ["unshare", "--user", "--map-root-user", "--net"]
        if subprocess.run(isolate + ["true"], capture_output=True).returncode != 0:
            isolate = []
        # ansible-test writes its tests/output into the collection: a copy's.
        with tempfile.TemporaryDirectory(prefix="quor-sanity.") as scratch:
            copy = os.path.join(scratch, "ansible_collections", NAMESPACE, NAME)
            shutil.copytree(COLLECTION, copy, ignore=shutil.ignore_patterns("output", "__pycache__"))
            offered = set(run(*isolate, *cmd, "--list-tests", cwd=copy).split())
            # A name every release offers that this one lacks is a slip in the list.
            self.assertEqual([t for t, optional in OFFLINE_SANITY if not optional and t not in offered], [])
            for test, _ in OFFLINE_SANITY:
                if test in offered:
                    cmd += ["--test", test]
            run(*isolate, *cmd, cwd=copy)


class ModuleSanity(unittest.TestCase):
    def test_every_module_compiles_and_imports_what_ansible_core_gives(self):
        allowed = set(sys.stdlib_module_names) | {"ansible", "ansible_collections"}
        sources = glob.glob(os.path.join(COLLECTION, "plugins", "**", "*.py"), recursive=True)
        with tempfile.TemporaryDirectory() as scratch:
            for path in sources:
                with self.subTest(os.path.relpath(path, COLLECTION)):
                    py_compile.compile(path, cfile=os.path.join(scratch, "x.pyc"), doraise=True)
                    with open(path) as f:
                        tree = ast.parse(f.read())
                    for node in ast.walk(tree):
                        names = []
                        if isinstance(node, ast.Import):
                            names = [a.name for a in node.names]
                        elif isinstance(node, ast.ImportFrom) and node.level == 0:
                            names = [node.module]
                        for name in names:
                            self.assertIn(name.split(".")[0], allowed, name)
                            if name.startswith("ansible_collections."):
                                self.assertTrue(name.startswith("ansible_collections.%s.%s.plugins.module_utils"
                                                                % (NAMESPACE, NAME)), name)

    def test_documentation_is_the_declared_options(self):
        for name in MODULES:
            with self.subTest(name):
                doc = doc_of(name)
                self.assertEqual(doc["doc"]["module"], name)
                options = doc["doc"]["options"]
                declared = options_of(name)
                self.assertEqual(sorted(options), sorted(declared))
                for option, want in declared.items():
                    have = options[option]
                    self.assertEqual(have.get("type", "str"), want.get("type", "str"), option)
                    self.assertEqual(have.get("default"), want.get("default"), option)
                    self.assertEqual(bool(have.get("required")), bool(want.get("required")), option)
                    self.assertEqual(have.get("choices"), want.get("choices"), option)
                    self.assertTrue(have.get("description"), option)
                    if any(word in option for word in SECRET_WORDS) and want.get("type", "str") == "str":
                        self.assertTrue(want.get("no_log"), option + " holds a secret: no_log")

    def test_attributes_are_what_the_module_does(self):
        for name in MODULES:
            with self.subTest(name):
                attributes = doc_of(name)["doc"]["attributes"]
                with open(module_path(name)) as f:
                    tree = ast.parse(f.read())
                calls = [n for n in ast.walk(tree) if isinstance(n, ast.Call)
                         and getattr(n.func, "id", None) == "AnsibleModule"]
                self.assertEqual(len(calls), 1)
                keywords = {k.arg: k.value for k in calls[0].keywords}
                check = keywords.get("supports_check_mode")
                self.assertEqual(attributes["check_mode"]["support"] == "full",
                                 isinstance(check, ast.Constant) and check.value is True)
                with open(module_path(name)) as f:
                    reads_diff = "module._diff" in f.read()
                self.assertEqual(attributes["diff_mode"]["support"] == "full", reads_diff)

    def test_examples_and_return_values_parse(self):
        for name in MODULES:
            with self.subTest(name):
                doc = doc_of(name)
                tasks = yaml.safe_load(doc["examples"])
                self.assertIsInstance(tasks, list)
                self.assertIn(FQCN + "." + name, [key for task in tasks for key in task])
                for task in tasks:
                    self.assertTrue(task.get("name"), task)
                self.assertTrue(doc["return"] is not None)
                for key, value in (doc["return"] or {}).items():
                    self.assertTrue(value.get("description") and value.get("returned") and value.get("type"), key)


class CollectionSanity(unittest.TestCase):
    def test_galaxy_metadata_and_module_group(self):
        with open(os.path.join(COLLECTION, "galaxy.yml")) as f:
            galaxy = yaml.safe_load(f)
        self.assertEqual((galaxy["namespace"], galaxy["name"]), (NAMESPACE, NAME))
        self.assertTrue(os.path.isfile(os.path.join(COLLECTION, galaxy["readme"])))
        with open(os.path.join(COLLECTION, "meta", "runtime.yml")) as f:
            runtime = yaml.safe_load(f)
        self.assertEqual(sorted(runtime["action_groups"]["appliance"]), MODULES)

    def test_example_playbooks_pass_the_syntax_check(self):
        examples = os.path.join(COLLECTION, "examples")
        playbooks = sorted(glob.glob(os.path.join(examples, "*.yml")))
        self.assertTrue(playbooks)
        for playbook in playbooks:
            with self.subTest(os.path.basename(playbook)):
                run("ansible-playbook", "--syntax-check", "-i", os.path.join(examples, "inventory"), playbook)


if __name__ == "__main__":
    unittest.main(verbosity=2)
