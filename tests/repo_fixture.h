// The repository and key of unit tests that store objects through the
// engine: a new local repository and a key over it, made in one call.
//
//   void SetUp() override { ASSERT_NO_FATAL_FAILURE(testutil::MakeTestRepo(dir_ / "repo", 7, &be_, &key_)); }
//
// The key's master pair comes from a seed, so that a test can make a second,
// foreign key (another seed) or the same one again; no key file is stored and
// no password is derived, which keeps the fixture free of scrypt's cost.
// MakeTestRepoWithPassword stores a real key file instead, for repositories
// the pelmar binary opens afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "backend/local.h"
#include "kolvar/key.h"

namespace testutil {

// A master pair from 64 pseudo-random bytes of `seed` (RandomBytes): the
// first 32 sign, the others encrypt.
kolvar::keys MasterKeys(uint64_t seed);

// Makes a repository in `dir` (created with its missing parents) and sets
// *be to it and *key to a key with MasterKeys(seed). Fails the test with a
// fatal failure when the repository cannot be made.
void MakeTestRepo(const std::string& dir, uint64_t seed, std::unique_ptr<backend::Local>* be,
                  std::shared_ptr<kolvar::Key>* key);

// The same with a new random master pair sealed in a key file under
// `password` (one password derivation).
void MakeTestRepoWithPassword(const std::string& dir, const std::string& password,
                              std::unique_ptr<backend::Local>* be, std::shared_ptr<kolvar::Key>* key);

}  // namespace testutil
