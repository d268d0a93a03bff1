// Where the object-store backend finds its credentials, as the tools of
// that ecosystem do: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (with an
// optional AWS_SESSION_TOKEN) from the environment; otherwise the section
// named by AWS_PROFILE, or [default], of the credentials file
// (AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials), with the keys
// aws_access_key_id, aws_secret_access_key and aws_session_token.
//
// The secrets are never part of an error: errors name the variable, the
// file, the section or the line number, never a value.
//
// Thread safety: pure functions (the environment is read through the
// getter given).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "backend/sigv4.h"
#include "base/error.h"

namespace backend {

// Reads one environment variable; null when it is not set.
using EnvGetter = std::function<const char*(const char*)>;

// The section `profile` of a credentials file's text. Lines "[name]" open a
// section ("[profile name]" is accepted too), "key = value" set a key; blank
// lines and lines starting with "#" or ";" are skipped. Errors: no such
// section, a section without both keys, a line that is none of these (by
// number). `file` names the file in errors.
base::Result<Credentials> ParseCredentialsFile(std::string_view text, std::string_view profile,
                                               std::string_view file);

// Credentials by the rules above. Errors: an access key without a secret in
// the environment (or the reverse), no usable file or section ("no S3
// credentials: ...").
base::Result<Credentials> LoadCredentials(const EnvGetter& env);

// The region to sign for: AWS_REGION, else AWS_DEFAULT_REGION, else
// "us-east-1".
std::string RegionFromEnv(const EnvGetter& env);

}  // namespace backend
