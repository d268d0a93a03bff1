// The S3 backend end to end: the real binary against a Ceph RADOS Gateway
// on 127.0.0.1 (tests/ceph_harness.h). Every command on an s3+http
// location; repositories copied between a bucket and a directory by a
// client that is not pelmar; 503s, resets and delays through the relay; a
// gateway stopped in the middle of a backup; and the errors of a wrong
// secret, a missing bucket and an object replaced by other bytes.
// Label: ceph
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/s3.h"
#include "tests/ceph_harness.h"
#include "tests/e2e_util.h"
#include "tests/test_util.h"

namespace {

using cephharness::CephTest;
using testutil::RunResult;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs pelmar and fails the test unless it succeeds; its standard output.
std::string Must(const RunResult& r) {
  EXPECT_EQ(0, r.status) << r.out << r.err;
  return r.out;
}

class S3Cli : public CephTest {
 protected:
  void SetUp() override {
    CephTest::SetUp();
    src_ = tmp() / "src";
    e2e::MakeSampleTree(src_);
  }

  // Backs up the source to `loc` (with the parent when given); the ID.
  std::string Backup(const std::string& loc, const std::string& parent = "") {
    std::vector<std::string> args{"backup", src_};
    if (!parent.empty()) args.push_back(parent);
    return e2e::SavedID(Pelmar(loc, args));
  }

  std::string src_;
};

TEST_F(S3Cli, EveryCommandThenCopiedToADirectoryAndBack) {
  RunResult init = Pelmar(Location(), {"init"});
  ASSERT_EQ(0, init.status) << init.out << init.err;
  EXPECT_TRUE(Contains(init.out, "created kolvar backend at " + Location())) << init.out;
  // A second init refuses: the repository is there.
  EXPECT_NE(0, Pelmar(Location(), {"init"}).status);

  const std::string first = Backup(Location());
  testutil::WriteFile(src_ + "/sub/f3", "changed");
  testutil::WriteFile(src_ + "/added", "new file");
  const std::string second = Backup(Location(), first.substr(0, 8));
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());

  const std::string snapshots = Must(Pelmar(Location(), {"snapshots"}));
  EXPECT_TRUE(Contains(snapshots, first.substr(0, 8))) << snapshots;
  EXPECT_TRUE(Contains(snapshots, second.substr(0, 8))) << snapshots;
  const std::string ls = Must(Pelmar(Location(), {"ls", second}));
  EXPECT_TRUE(Contains(ls, " src/added\n")) << ls;
  Must(Pelmar(Location(), {"fsck", "all"}));
  Must(Pelmar(Location(), {"restore", second, tmp() / "restored"}));
  e2e::ExpectSameTree(src_, tmp() / "restored/src");
  testutil::RunOptions o = PelmarEnv(Location());
  o.env["KOLVAR_NEWPASSWORD"] = "second password";
  RunResult add = testutil::RunPelmar({"key", "add"}, o);
  ASSERT_EQ(0, add.status) << add.err;
  o = PelmarEnv(Location());
  o.env["KOLVAR_PASSWORD"] = "second password";
  EXPECT_EQ(snapshots, Must(testutil::RunPelmar({"snapshots"}, o)));

  // Copied to a directory by another client, it opens locally.
  const std::string copy = tmp() / "copy";
  ASSERT_EQ("", DownloadRepository("repo", copy));
  EXPECT_EQ(snapshots, Must(e2e::Pelmar(copy, {"snapshots"})));
  Must(e2e::Pelmar(copy, {"fsck", "all"}));
  Must(e2e::Pelmar(copy, {"restore", first, tmp() / "restored-locally"}));

  // And a local repository uploaded the same way opens over S3.
  const std::string local = tmp() / "local";
  e2e::InitRepo(local);
  const std::string there = e2e::Backup(local, src_).id;
  ASSERT_EQ("", UploadRepository(local, "uploaded"));
  EXPECT_TRUE(Contains(Must(Pelmar(Location("uploaded"), {"snapshots"})), there.substr(0, 8)));
  Must(Pelmar(Location("uploaded"), {"fsck", "all"}));
  Must(Pelmar(Location("uploaded"), {"restore", there, tmp() / "restored-uploaded"}));
  e2e::ExpectSameTree(src_, tmp() / "restored-uploaded/src");
}

// 503 SlowDown to every fifth request, connections reset inside replies and
// requests, and a delay on every reply: the backup still succeeds, says its
// retries, and the repository verifies.
TEST_F(S3Cli, BackupThroughAFaultyLinkSucceeds) {
  Must(Pelmar(Location(), {"init"}));
  relay().SetSlowDown(httprelay::Share::Every(5));
  relay().SetResetInResponse(httprelay::Share::Every(7).AtMost(3));
  relay().SetResetInRequest(httprelay::Share::Every(6).Only("PUT").AtMost(3));
  relay().SetDelay(std::chrono::milliseconds(5));
  testutil::RunOptions o = PelmarEnv(RelayLocation());
  o.env["PELMAR_TEST_RETRY_MS"] = "5";
  RunResult backup = testutil::RunPelmar({"backup", src_}, o);
  ASSERT_EQ(0, backup.status) << backup.out << backup.err;
  const httprelay::Counters c = relay().counters();
  EXPECT_GT(c.slow_downs, 0u);
  EXPECT_GT(c.response_resets + c.request_resets, 0u);
  EXPECT_TRUE(Contains(backup.err, "retrying ")) << backup.err;
  EXPECT_FALSE(Contains(backup.err, S3Env().at("AWS_SECRET_ACCESS_KEY"))) << backup.err;
  relay().Clear();
  Must(Pelmar(Location(), {"fsck", "all"}));
  Must(Pelmar(Location(), {"restore", e2e::SavedID(backup), tmp() / "restored"}));
  e2e::ExpectSameTree(src_, tmp() / "restored/src");
}

// The gateway goes away in the middle of a backup: the backup fails with a
// clear error once its retries run out and stores no snapshot; once the
// gateway is back, the earlier snapshot verifies.
TEST_F(S3Cli, GatewayStoppedDuringABackup) {
  const std::string loc = PrivateLocation();
  Must(Pelmar(loc, {"init"}));
  const std::string first = Backup(loc);
  ASSERT_FALSE(first.empty());
  // Enough new data that the backup is still storing when the gateway stops.
  testutil::MakeDirs(src_ + "/new");
  for (int i = 0; i < 40; i++) {
    testutil::WriteFile(src_ + "/new/" + std::to_string(i), testutil::RandomBytes(2 << 20, 100 + i));
  }
  testutil::RunOptions o = PelmarEnv(loc);
  o.env["PELMAR_TEST_RETRY_MS"] = "20";
  RunResult backup;
  std::thread run([&] { backup = testutil::RunPelmar({"backup", src_}, o); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string stop_err = StopPrivateGateway();
  run.join();
  ASSERT_EQ("", stop_err);
  EXPECT_EQ(1, backup.status) << backup.out << backup.err;
  EXPECT_TRUE(Contains(backup.err, "retrying ")) << backup.err;
  ASSERT_EQ("", StartPrivateGateway());
  const std::string snapshots = Must(Pelmar(loc, {"list", "snapshots"}));
  EXPECT_EQ(first + "\n", snapshots);
  Must(Pelmar(loc, {"fsck", "all"}));
}

TEST_F(S3Cli, ClearErrors) {
  Must(Pelmar(Location(), {"init"}));
  const std::string id = Backup(Location());
  ASSERT_FALSE(id.empty());

  // A wrong secret: the store's own code, and never the secret.
  testutil::RunOptions o = PelmarEnv(Location());
  o.env["AWS_SECRET_ACCESS_KEY"] = "not-the-secret-at-all";
  RunResult wrong = testutil::RunPelmar({"snapshots"}, o);
  EXPECT_NE(0, wrong.status);
  EXPECT_TRUE(Contains(wrong.err, "SignatureDoesNotMatch")) << wrong.err;
  EXPECT_FALSE(Contains(wrong.out + wrong.err, "not-the-secret-at-all")) << wrong.err;

  // A bucket that does not exist, on open.
  const std::string nobucket = "s3+http://" + cluster().endpoint() + "/" + bucket() + "-none/repo";
  RunResult missing = Pelmar(nobucket, {"snapshots"});
  EXPECT_NE(0, missing.status);
  EXPECT_TRUE(Contains(missing.err, "NoSuchBucket")) << missing.err;

  // A data object replaced by other bytes: fsck and restore name it.
  std::string err;
  std::vector<std::string> keys = s3().List(bucket(), "repo/data/", &err);
  ASSERT_EQ("", err);
  ASSERT_FALSE(keys.empty());
  ASSERT_EQ("", s3().Put(bucket(), keys[0], "other bytes"));
  RunResult fsck = Pelmar(Location(), {"fsck", "all"});
  EXPECT_NE(0, fsck.status);
  EXPECT_TRUE(Contains(fsck.err, keys[0].substr(keys[0].rfind('/') + 1, 16))) << fsck.err;
}

// A version object that names a format this program does not read refuses
// the repository on open, as a local version file does.
TEST_F(S3Cli, RepositoryOfAnotherFormatIsRefused) {
  Must(Pelmar(Location(), {"init"}));
  ASSERT_EQ("", s3().Put(bucket(), "repo/version", "2\n"));
  RunResult r = Pelmar(Location(), {"snapshots"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("unable to open repo: wrong version 2\n", r.err);
}

// The store honours the condition of a store's PUT: an object present
// under the name is left untouched, even when it holds other bytes (fsck's
// to find), and the store reports it present.
TEST_F(S3Cli, CreateLeavesAPresentObjectUntouched) {
  ASSERT_EQ("", s3().MakeBucket(bucket()));
  backend::S3Config cfg;
  cfg.cred.access_key = S3Env().at("AWS_ACCESS_KEY_ID");
  cfg.cred.secret_key = S3Env().at("AWS_SECRET_ACCESS_KEY");
  auto be = backend::CreateS3(Location(), cfg);
  ASSERT_TRUE(be.ok()) << be.error().text();
  const std::string data = "the object's own bytes";
  const backend::ID id = backend::IDFromData(data);
  const std::string key = "repo/data/" + id.String().substr(0, 2) + "/" + id.String();
  ASSERT_EQ("", s3().Put(bucket(), key, "other bytes"));
  backend::ID got;
  EXPECT_TRUE((*be)->Create(backend::kData, data, &got).Is(backend::ErrAlreadyPresent));
  EXPECT_EQ(id, got);
  EXPECT_EQ("other bytes", s3().Request("GET", "/" + bucket() + "/" + key).body);
  // A free name is stored.
  const std::string fresh = "a new object";
  EXPECT_FALSE((*be)->Create(backend::kData, fresh, &got));
  auto back = (*be)->Get(backend::kData, got, 1024);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(fresh, *back);
}

// An object set aside on the store is out of the repository's reach, its
// bytes kept under damaged/ as they were (a damaged object's do not hash to
// its name); the name is free for a store again, and a second copy set
// aside joins the first.
TEST_F(S3Cli, SetAsideKeepsTheDamagedBytes) {
  ASSERT_EQ("", s3().MakeBucket(bucket()));
  backend::S3Config cfg;
  cfg.cred.access_key = S3Env().at("AWS_ACCESS_KEY_ID");
  cfg.cred.secret_key = S3Env().at("AWS_SECRET_ACCESS_KEY");
  auto be = backend::CreateS3(Location(), cfg);
  ASSERT_TRUE(be.ok()) << be.error().text();
  const std::string data = "an object found damaged";
  backend::ID id;
  ASSERT_FALSE((*be)->Create(backend::kData, data, &id));
  const std::string key = "repo/data/" + id.String().substr(0, 2) + "/" + id.String();
  ASSERT_EQ("", s3().Put(bucket(), key, "an object fOund damaged"));

  EXPECT_FALSE((*be)->SetAside(backend::kData, id));
  EXPECT_EQ(std::nullopt, *(*be)->Size(backend::kData, id));
  EXPECT_TRUE((*be)->List(backend::kData)->empty());
  EXPECT_EQ("an object fOund damaged",
            s3().Request("GET", "/" + bucket() + "/repo/damaged/data/" + id.String()).body);

  backend::ID again;
  ASSERT_FALSE((*be)->Create(backend::kData, data, &again));
  EXPECT_FALSE((*be)->SetAside(backend::kData, id));
  EXPECT_EQ(data, s3().Request("GET", "/" + bucket() + "/repo/damaged/data/" + id.String() + ".1").body);
  EXPECT_EQ("an object fOund damaged",
            s3().Request("GET", "/" + bucket() + "/repo/damaged/data/" + id.String()).body);
  base::Error gone = (*be)->SetAside(backend::kData, id);
  EXPECT_TRUE(backend::IsNotFound(gone)) << gone.text();
}

}  // namespace
