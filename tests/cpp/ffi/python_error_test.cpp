// tests/cpp/ffi/python_error_test.cpp: PythonError, in an embedded interpreter: what() says what the Python error is.
#include "ffi/errors.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrane::ffi {
namespace {

/// One interpreter for the whole executable, started before the first test.
class Interpreter : public ::testing::Environment {
 public:
  // The argument 0 leaves Python's signal handlers uninstalled, so Ctrl-C still acts on the test
  // program as usual.
  void SetUp() override { Py_InitializeEx(0); }
};
// Registered during static initialisation, before the tests are run. GoogleTest takes ownership of
// the environment and deletes it.
const auto* const interpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

struct Raised {
  const char* type;  // a builtin exception's name
  const char* message;
  const char* what;
};

class PythonErrorWhat : public ::testing::TestWithParam<Raised> {};

TEST_P(PythonErrorWhat, NamesTheTypeAndMessageAndKeepsTheExceptionToRestore) {
  const Raised& raised = GetParam();
  // A borrowed reference, so it is not released here.
  PyObject* type = PyDict_GetItemString(PyEval_GetBuiltins(), raised.type);
  ASSERT_NE(type, nullptr);
  PyErr_SetString(type, raised.message);
  // The constructor moves the raised exception out of Python's error indicator into the object.
  const PythonError error;
  EXPECT_EQ(PyErr_Occurred(), nullptr) << "taken out of the error indicator";
  EXPECT_EQ(std::string(error.what()), raised.what);
  EXPECT_TRUE(error.matches(type));
  // The copy is restored, so this also shows that a copy carries the exception itself and not just
  // its text.
  PythonError copy = error;
  copy.restore();
  ASSERT_NE(PyErr_Occurred(), nullptr);
  EXPECT_TRUE(PyErr_ExceptionMatches(type));
  // Cleared because the indicator is shared by the whole thread and the next test expects to find
  // it empty.
  PyErr_Clear();
}

// An empty message leaves the type's name alone, without a colon. Text beyond ASCII comes through
// as the same UTF-8 bytes.
INSTANTIATE_TEST_SUITE_P(
    Builtins, PythonErrorWhat,
    ::testing::Values(Raised{"TypeError", "argument 'x': 'list' object cannot be converted to 'str'",
                             "TypeError: argument 'x': 'list' object cannot be converted to 'str'"},
                      Raised{"ValueError", "", "ValueError"},
                      Raised{"MemoryError", "need 8 bytes", "MemoryError: need 8 bytes"},
                      Raised{"KeyboardInterrupt", "\xc3\xa9t\xc3\xa9", "KeyboardInterrupt: \xc3\xa9t\xc3\xa9"}),
    [](const ::testing::TestParamInfo<Raised>& param) { return std::string(param.param.type); });

TEST(PythonError, WithoutARaisedExceptionSaysSo) {
  ASSERT_EQ(PyErr_Occurred(), nullptr);
  const PythonError error;
  EXPECT_STREQ(error.what(), "no Python exception was raised");
}

TEST(PythonError, AnExceptionWhoseStrFailsIsStillNamedAndNothingStaysRaised) {
  // str() of this exception raises; what() falls back to the type's name.
  PyObject* globals = PyDict_New();
  PyObject* done = PyRun_String(
      "class Odd(Exception):\n"
      "    def __str__(self):\n"
      "        raise RuntimeError('no text')\n"
      "raise Odd()\n",
      Py_file_input, globals, globals);
  // A null result means the script ended by raising, which is the state the constructor needs.
  ASSERT_EQ(done, nullptr);
  const PythonError error;
  EXPECT_STREQ(error.what(), "Odd");
  // Neither Odd nor the RuntimeError from its __str__ may be left in the indicator.
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  Py_DECREF(globals);
}

}  // namespace
}  // namespace kestrane::ffi
