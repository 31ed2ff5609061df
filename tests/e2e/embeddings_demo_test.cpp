// SPDX-License-Identifier: Apache-2.0
// The embeddings demo as a user runs it (scripts/demo.sh --model embeddings):
// its venv made in the build tree, the model from the hub by name and from a
// folder, through the real java launcher with -Xcheck:jni.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/scratch_dir.h"

namespace {

using xantest::ChildResult;
using xantest::shown;

const xantest::EnvChanges kEnv = xantest::own_modules_env();

ChildResult run_demo(const std::string& source) {
  return xantest::run_launcher(
      {"-jar", XAN_E2E_EMBEDDINGS_JAR, "--venv", XAN_E2E_EMBEDDINGS_VENV, "--models",
       XAN_E2E_EXAMPLES "/embeddings/model", "--source", source, "--queries", "400",
       "--threads", "8"},
      kEnv, 240);
}

// The folder the demo says it loaded the model from.
std::string loaded_from(const std::string& out) {
  const std::string mark = "loaded from ";
  const size_t at = out.find(mark);
  if (at == std::string::npos) return "";
  const size_t start = at + mark.size();
  return out.substr(start, out.find(" in ", start) - start);
}

// One case: the venv is made once (cached by its pins) before any run.
TEST(EmbeddingsDemoTest, SearchesFromEightThreadsAsPlainPythonEmbeds) {
  const ChildResult venv = xantest::run_child(
      {XAN_E2E_MAKE_VENV, XAN_TEST_PYTHON_BINARY, XAN_E2E_EMBEDDINGS_VENV, "embeddings"}, {},
      280);
  ASSERT_EQ(venv.exit_code, 0) << shown(venv);
  if (xantest::run_child({XAN_E2E_EMBEDDINGS_VENV "/bin/python", "-c",
                          "import onnxruntime, tokenizers, huggingface_hub"})
          .exit_code != 0) {
    GTEST_SKIP() << "no virtual environment for the embeddings demo: " << venv.out << venv.err;
  }

  const ChildResult by_name = run_demo("Xenova/all-MiniLM-L6-v2");
  const std::string folder = loaded_from(by_name.out);
  ASSERT_NE(folder, "") << shown(by_name);
  const xantest::ScratchDir empty("embeddings-empty");

  struct Case {
    std::string source;
    int exit_code;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"Xenova/all-MiniLM-L6-v2", 0,
       {"== loading the model Xenova/all-MiniLM-L6-v2\nloaded from ",
        "== embedding 320 sentences in 10 batches of up to 32 from 8 Java threads\n",
        "query: How do I make bread at home?\n  0.",
        "plain Python gave the same 328 embeddings byte for byte: yes\n",
        "repeated queries gave the same embedding on every thread: yes\n",
        "summary: 400 queries from 8 threads in ",
        " queries/s; top hit on topic for 8 of 8 queries; embeddings byte for byte as plain"
        " Python's: yes\n",
        "== stopping the interpreter\n"}},
      {folder, 0, {"loaded from " + folder + " in ", "byte for byte as plain Python's: yes\n"}},
      {empty.path(), 1, {"onnx/model.onnx: no such file (a model folder holds onnx/model.onnx"
                         " and tokenizer.json)"}},
  };
  for (const Case& c : cases) {
    const ChildResult run = c.source == cases[0].source ? by_name : run_demo(c.source);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.source << "\n" << shown(run);
    for (const std::string& piece : c.expected) {
      EXPECT_NE((run.out + run.err).find(piece), std::string::npos)
          << c.source << ": " << piece << "\n" << shown(run);
    }
    EXPECT_EQ(run.out.find("mismatch"), std::string::npos) << shown(run);
    EXPECT_EQ(xantest::jni_warnings(run.out + run.err), "") << shown(run);
  }
}

}  // namespace
