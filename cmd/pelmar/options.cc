#include "cmd/pelmar/options.h"

#include <algorithm>

#include "base/strings.h"

namespace pelmar {

namespace {

// "-r, --repo" / "-r" / "--repo": how an option is named in messages.
std::string displayName(char short_name, const std::string& long_name) {
  std::string s;
  if (short_name) s += std::string("-") + short_name;
  if (!long_name.empty()) {
    if (!s.empty()) s += ", ";
    s += "--" + long_name;
  }
  return s;
}

}  // namespace

const OptionSpec* OptionParser::findShort(char c) const {
  for (const OptionSpec& s : specs_) {
    if (s.short_name != 0 && s.short_name == c) return &s;
  }
  return nullptr;
}

const OptionSpec* OptionParser::findLong(std::string_view name) const {
  for (const OptionSpec& s : specs_) {
    if (!s.long_name.empty() && s.long_name == name) return &s;
  }
  return nullptr;
}

ParseOutcome OptionParser::fail(const std::vector<std::string>& args, size_t at, std::string message) const {
  if (out_) {
    std::fputs(message.c_str(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
  }
  ParseOutcome o;
  o.args.assign(args.begin() + static_cast<std::ptrdiff_t>(at), args.end());
  o.err = base::Error::New(std::move(message));
  return o;
}

ParseOutcome OptionParser::Parse(const std::vector<std::string>& args) const {
  ParseOutcome o;
  auto help = [&] {
    if (out_) {
      std::fputs(Usage().c_str(), out_);
      std::fflush(out_);
    }
    return ParseOutcome{.args = {}, .help = true, .err = {}};
  };

  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--") {
      o.args.insert(o.args.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      o.args.push_back(a);
      continue;
    }

    if (a[1] == '-') {
      // --name or --name=value
      std::string_view body = std::string_view(a).substr(2);
      size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      if (name == "help") {
        if (eq != std::string_view::npos) {
          return fail(args, i, "option --help takes no value");
        }
        return help();
      }
      const OptionSpec* decl = findLong(name);
      if (!decl)
        return fail(args, i,
                    base::Sprintf("unknown option --%.*s", static_cast<int>(name.size()), name.data()));
      if (eq != std::string_view::npos) {
        *decl->value = std::string(body.substr(eq + 1));
      } else if (i + 1 < args.size()) {
        *decl->value = args[++i];
      } else {
        return fail(args, i,
                    "option " + displayName(decl->short_name, decl->long_name) + " needs a value");
      }
      continue;
    }

    // A cluster of short options: -h, -rVALUE, -r VALUE.
    for (size_t j = 1; j < a.size(); j++) {
      char c = a[j];
      if (c == 'h') return help();
      const OptionSpec* decl = findShort(c);
      if (!decl) return fail(args, i, base::Sprintf("unknown option -%c", c));
      if (j + 1 < a.size()) {
        *decl->value = a.substr(j + 1);
      } else if (i + 1 < args.size()) {
        *decl->value = args[++i];
      } else {
        return fail(args, i,
                    "option " + displayName(decl->short_name, decl->long_name) + " needs a value");
      }
      break;
    }
  }
  return o;
}

std::string OptionParser::Usage() const {
  struct Line {
    std::string left, right;
  };
  std::vector<Line> app;
  for (const OptionSpec& s : specs_) {
    std::string left = displayName(s.short_name, s.long_name);
    if (!s.value_name.empty()) left += (s.long_name.empty() ? " " : "=") + s.value_name;
    app.push_back({left, s.description});
  }
  Line helpLine{"-h, --help", "Show this help message"};
  size_t width = helpLine.left.size();
  for (const Line& l : app) width = std::max(width, l.left.size());

  auto put = [&](std::string* out, const Line& l) {
    *out += "  " + l.left + std::string(width - l.left.size() + 2, ' ') + l.right + "\n";
  };
  std::string out = "Usage:\n  " + usage_line_ + "\n";
  if (!app.empty()) {
    out += "\nOptions:\n";
    for (const Line& l : app) put(&out, l);
  }
  put(&out, helpLine);
  if (!epilogue_.empty()) out += "\n" + epilogue_;
  return out;
}

}  // namespace pelmar
