// A connection key from an option, a file or the environment, given one way.

#include "cmds/secret_source.hpp"

#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "cmds/temp_file.hpp"

namespace burrow::cmds {
namespace {

using burrow::testing::TempFile;

// A name used by this test alone, so setting and unsetting it leaves the server's BURROW_AUTH_KEY
// untouched.
constexpr const char* kEnv = "BURROW_SECRET_SOURCE_TEST_KEY";

// Sets the variable for one case and unsets it afterwards.
class scopedEnv {
 public:
  // A null pointer leaves the variable unset, while "" sets it to an empty text. The tests need
  // both, since an empty variable must count as no key.
  explicit scopedEnv(const char* value) {
    if (value) ::setenv(kEnv, value, 1);
  }
  ~scopedEnv() { ::unsetenv(kEnv); }
};

// Fills in the fixed names, which come back in the error texts, so that a case gives only a value
// and a path. An empty string for either means that way was not used.
SecretSources sources(std::string value, std::string file) {
  return {.valueOption = "key",
          .value = std::move(value),
          .fileOption = "key-file",
          .file = std::move(file),
          .envName = kEnv};
}

TEST(SecretSource, FileContent) {
  // Exactly one outcome per row: a key, an error ending, or both empty for the oversized file,
  // whose message has another form.
  struct fileCase {
    std::string content;
    std::string key;  // empty: an error is wanted
    std::string error;
  };
  const fileCase cases[] = {
      {"s3cret", "s3cret", ""},
      // One line end is not part of the key, as editors and echo leave it.
      {"s3cret\n", "s3cret", ""},
      {"s3cret\r\n", "s3cret", ""},
      {" spaced key ", " spaced key ", ""},
      {"", "", ": holds no key"},
      {"\n", "", ": holds no key"},
      {"s3cret\n\n", "", ": the key holds a line break or another control character"},
      {"two\nlines", "", ": the key holds a line break or another control character"},
      {"tab\there", "", ": the key holds a line break or another control character"},
      {std::string(kMaxSecretFileBytes + 1, 'k'), "", ""},
  };
  for (const auto& c : cases) {
    const TempFile file(c.content);
    // A starting text that no row expects, so a match shows that the key was really written.
    std::string got = "untouched";
    const Error err = ResolveSecret(sources("", file.Path()), got);
    if (!c.key.empty()) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(got, c.key);
    } else if (!c.error.empty()) {
      EXPECT_EQ(err.Text(), "--key-file " + file.Path() + c.error);
    } else {
      // The content is one byte over the limit, the smallest size that is refused. This message
      // has a colon after the option name, unlike those about the content.
      EXPECT_EQ(err.Text(), "--key-file: " + file.Path() + ": larger than 4096 bytes");
    }
  }
}

// The error gives the option, the path and the system's reason, so a user can tell which setting
// to correct.
TEST(SecretSource, MissingFile) {
  std::string got;
  EXPECT_EQ(ResolveSecret(sources("", "/nonexistent/key"), got).Text(),
            "--key-file: open /nonexistent/key: No such file or directory");
}

TEST(SecretSource, OneWayOnly) {
  // Shared by all rows. Its line end is there to be stripped, so the key expected is "from-file".
  const TempFile file("from-file\n");
  struct wayCase {
    std::string value;
    bool withFile;
    // Null for unset, "" for set but empty.
    const char* env;
    std::string want;  // the key, or the error text
    bool isError;
  };
  const wayCase cases[] = {
      {"", false, nullptr, "", false},
      {"from-option", false, nullptr, "from-option", false},
      {"", true, nullptr, "from-file", false},
      {"", false, "from-env", "from-env", false},
      // An empty variable is no key (an environment file may leave it so).
      {"from-option", false, "", "from-option", false},
      {"from-option", true, nullptr,
       "the key is given more than one way (--key, --key-file); give it one way only", true},
      {"from-option", false, "from-env",
       "the key is given more than one way (--key, BURROW_SECRET_SOURCE_TEST_KEY); give it one "
       "way only",
       true},
      {"", true, "from-env",
       "the key is given more than one way (--key-file, BURROW_SECRET_SOURCE_TEST_KEY); give it "
       "one way only",
       true},
      {"", false, "bad\nkey",
       "BURROW_SECRET_SOURCE_TEST_KEY: the key holds a line break or another control character",
       true},
  };
  for (const auto& c : cases) {
    // Must be set before the key is resolved, and goes at the end of each pass so that the next
    // row starts without the variable.
    const scopedEnv env(c.env);
    std::string got;
    const Error err = ResolveSecret(sources(c.value, c.withFile ? file.Path() : ""), got);
    if (c.isError) {
      EXPECT_EQ(err.Text(), c.want);
    } else {
      // The first row lands here with an empty key: giving no key at all is not an error at this
      // level.
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(got, c.want);
    }
  }
}

}  // namespace
}  // namespace burrow::cmds
