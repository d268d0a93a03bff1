// The XML documents of the S3 protocol that the backend reads: the
// ListObjectsV2 result and the error document of a refused request. Read
// with expat; element names are taken without namespace processing, so the
// default namespace S3 declares does not matter.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace backend {

struct ListedObject {
  std::string key;
  uint64_t size = 0;
};

struct ListPage {
  std::vector<ListedObject> objects;
  bool truncated = false;
  std::string next_token;  // NextContinuationToken; empty when none
};

// A ListBucketResult document. Errors: XML that does not parse ("list
// result: XML error at line L: TEXT"), a Size that is not a number, a
// document of another kind.
base::Result<ListPage> ParseListPage(std::string_view xml);

struct S3ErrorDoc {
  std::string code;     // "NoSuchKey", "SignatureDoesNotMatch", ...
  std::string message;  // the server's explanation
};

// An <Error> document. A body that is empty or not such a document gives
// empty fields (an error reply need not carry one: HEAD has no body).
S3ErrorDoc ParseErrorDoc(std::string_view xml);

}  // namespace backend
