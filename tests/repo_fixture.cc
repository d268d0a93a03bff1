/*
 * Makes test repositories on disk with a key for each: one key follows from a seed, the other is
 * created in the new repository under a password. The repository is made first, since the password
 * variant hands it to the key's creation.
 */
#include "tests/repo_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/test_util.h"

namespace testutil {

kolvar::keys MasterKeys(uint64_t seed) {
  kolvar::keys k;
  const std::string r = RandomBytes(64, seed);
  std::copy(r.begin(), r.begin() + 32, k.Sign.begin());
  std::copy(r.begin() + 32, r.end(), k.Encrypt.begin());
  return k;
}

namespace {

void makeLocal(const std::string& dir, std::unique_ptr<backend::Local>* be) {
  auto made = backend::CreateLocal(dir);
  ASSERT_TRUE(made.ok()) << dir << ": " << made.error().text();
  *be = std::move(made).value();
}

}  // namespace

void MakeTestRepo(const std::string& dir, uint64_t seed, std::unique_ptr<backend::Local>* be,
                  std::shared_ptr<kolvar::Key>* key) {
  // An ASSERT in the helper only leaves the helper, so this check stops here before a key is made.
  ASSERT_NO_FATAL_FAILURE(makeLocal(dir, be));
  *key = kolvar::Key::WithMaster(MasterKeys(seed));
}

void MakeTestRepoWithPassword(const std::string& dir, const std::string& password,
                              std::unique_ptr<backend::Local>* be, std::shared_ptr<kolvar::Key>* key) {
  ASSERT_NO_FATAL_FAILURE(makeLocal(dir, be));
  auto made = kolvar::CreateKey(**be, password);
  ASSERT_TRUE(made.ok()) << made.error().text();
  *key = *made;
}

}  // namespace testutil
