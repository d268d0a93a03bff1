/*
 * Parses whole S3 reply bodies with expat and picks out values by element path. PathParser keeps
 * the path of the open element and the text gathered so far, and hands both to a callback at each
 * closing tag. ParseListPage and ParseErrorDoc supply callbacks that fill their results, which
 * count only once Parse has succeeded.
 */
#include "backend/s3_xml.h"

#include <expat.h>

#include <functional>
#include <limits>

#include "backend/layout.h"
#include "base/strings.h"

namespace backend {

namespace {

// Calls `leaf` with the path of each element ("A/B/C") and its text, when
// the element closes. Text of elements that hold other elements is dropped.
class PathParser {
 public:
  using Leaf = std::function<void(const std::string& path, const std::string& text)>;

  // Names arrive as written in the document, so a prefixed element such as "x:Key" would not match
  // the plain paths used below.
  explicit PathParser(Leaf leaf) : leaf_(std::move(leaf)), p_(XML_ParserCreate(nullptr)) {
    XML_SetUserData(p_, this);
    XML_SetElementHandler(p_, &PathParser::start, &PathParser::end);
    XML_SetCharacterDataHandler(p_, &PathParser::chars);
  }
  ~PathParser() { XML_ParserFree(p_); }
  // Expat holds a pointer to this object, and the destructor frees the parser, so a copy would
  // break both.
  PathParser(const PathParser&) = delete;
  PathParser& operator=(const PathParser&) = delete;

  base::Error Parse(std::string_view xml, const char* what) {
    if (xml.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
      return base::Errorf("%s: document too large", what);
    }
    // XML_TRUE marks the input as final, so a document cut short is an error. Callbacks may have
    // run before an error is found.
    if (XML_Parse(p_, xml.data(), static_cast<int>(xml.size()), XML_TRUE) != XML_STATUS_OK) {
      return base::Errorf("%s: XML error at line %lu: %s", what, static_cast<unsigned long>(XML_GetCurrentLineNumber(p_)),
                          XML_ErrorString(XML_GetErrorCode(p_)));
    }
    return {};
  }

  const std::string& root() const { return root_; }

 private:
  static void start(void* arg, const XML_Char* name, const XML_Char**) {
    auto* self = static_cast<PathParser*>(arg);
    if (self->path_.empty() && self->root_.empty()) self->root_ = name;
    // The length is saved before the separator is added: entering C under "A/B" saves 3, and
    // closing "A/B/C" cuts back to "A/B".
    self->lens_.push_back(self->path_.size());
    if (!self->path_.empty()) self->path_ += '/';
    self->path_ += name;
    self->text_.clear();
  }
  static void end(void* arg, const XML_Char*) {
    auto* self = static_cast<PathParser*>(arg);
    self->leaf_(self->path_, self->text_);
    self->text_.clear();
    self->path_.resize(self->lens_.back());
    self->lens_.pop_back();
  }
  static void chars(void* arg, const XML_Char* s, int len) {
    auto* self = static_cast<PathParser*>(arg);
    // Expat may deliver one text in several pieces, without a terminating null, so they are
    // appended by length.
    self->text_.append(s, static_cast<size_t>(len));
  }

  Leaf leaf_;
  XML_Parser p_;
  std::string path_;
  std::vector<size_t> lens_;
  std::string text_;
  std::string root_;
};

}  // namespace

base::Result<ListPage> ParseListPage(std::string_view xml) {
  ListPage page;
  ListedObject cur;
  base::Error bad;
  PathParser parser([&](const std::string& path, const std::string& text) {
    if (path == "ListBucketResult/Contents/Key") {
      cur.key = text;
    } else if (path == "ListBucketResult/Contents/Size") {
      base::Result<int64_t> n = ParseDecimal(base::TrimSpace(text));
      if (!n.ok() || *n < 0) {
        // The callback cannot stop the parse, so the first bad size is kept and returned
        // afterwards.
        if (!bad) bad = base::Errorf("list result: size %s of a key is not a number", base::Quote(text).c_str());
        return;
      }
      cur.size = static_cast<uint64_t>(*n);
    } else if (path == "ListBucketResult/Contents") {
      // An element closes after its children, so the key and size are already in place. The reset
      // keeps them from carrying over to the next object.
      page.objects.push_back(std::move(cur));
      cur = ListedObject();
    } else if (path == "ListBucketResult/IsTruncated") {
      page.truncated = base::TrimSpace(text) == "true";
    } else if (path == "ListBucketResult/NextContinuationToken") {
      page.next_token = text;
    }
  });
  TRY(parser.Parse(xml, "list result"));
  TRY(bad);
  // Without this test, a well-formed document of another kind would match no path and pass for an
  // empty listing.
  if (parser.root() != "ListBucketResult") {
    return base::Errorf("list result: document of kind %s", base::Quote(parser.root()).c_str());
  }
  return page;
}

S3ErrorDoc ParseErrorDoc(std::string_view xml) {
  S3ErrorDoc doc;
  if (base::TrimSpace(xml).empty()) return doc;
  PathParser parser([&](const std::string& path, const std::string& text) {
    if (path == "Error/Code") doc.code = text;
    if (path == "Error/Message") doc.message = text;
  });
  // A fresh value drops fields filled before the error was met.
  if (parser.Parse(xml, "error document")) return S3ErrorDoc();
  return doc;
}

}  // namespace backend
