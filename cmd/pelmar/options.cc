/*
 * Matches an argument list against a table of option declarations and writes what it finds through
 * the pointers and callbacks those declarations hold. Parse reads from left to right and stores as
 * it goes, so options read before a failure or a help request have already taken effect.
 * FirstArgument walks the list by similar rules without storing, which lets a caller locate the
 * first plain argument beforehand. The option builders at the end wrap the count and duration
 * parsers in callbacks, whose errors come back from Parse as refused values.
 */
#include "cmd/pelmar/options.h"

#include <algorithm>
#include <limits>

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

// "--repo" or "-r": the name of a declared option in a refusal.
std::string shortestName(const OptionSpec& decl) {
  if (!decl.long_name.empty()) return "--" + decl.long_name;
  return std::string("-") + decl.short_name;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

const OptionSpec* OptionParser::findShort(char c) const {
  for (const OptionSpec& s : specs_) {
    // A declaration without a short form holds 0 here; the first test keeps it from matching a NUL
    // character. With duplicate declarations the first one wins.
    if (s.short_name != 0 && s.short_name == c) return &s;
  }
  return nullptr;
}

const OptionSpec* OptionParser::findLong(std::string_view name) const {
  for (const OptionSpec& s : specs_) {
    // The name is empty for an argument such as "--=x"; without the first test that would match an
    // option that has a short form only.
    if (!s.long_name.empty() && s.long_name == name) return &s;
  }
  return nullptr;
}

ParseOutcome OptionParser::fail(const std::vector<std::string>& args, size_t at, ParseFailure why,
                                std::string message) const {
  if (out_) {
    std::fputs(message.c_str(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
  }
  ParseOutcome o;
  // Plain arguments collected before the failure are dropped: failing at index 1 of {"a", "-x",
  // "b"} returns {"-x", "b"}.
  o.args.assign(args.begin() + static_cast<std::ptrdiff_t>(at), args.end());
  // The message is moved away here, so it has to be printed before this step.
  o.err = base::Error::New(std::move(message));
  o.failure = why;
  return o;
}

std::optional<std::string> OptionParser::store(const OptionSpec& decl, const std::string& text) const {
  // A text target is overwritten and cannot refuse; a refusal can come only from the callback
  // below.
  if (decl.value) {
    *decl.value = text;
    return std::nullopt;
  }
  if (decl.set) {
    if (base::Error err = decl.set(text)) {
      return "invalid value " + base::Quote(text) + " for " + shortestName(decl) + ": " + err.text();
    }
  }
  return std::nullopt;
}

ParseOutcome OptionParser::Parse(const std::vector<std::string>& args) const {
  ParseOutcome o;
  auto help = [&] {
    if (out_) {
      std::fputs(Usage().c_str(), out_);
      std::fflush(out_);
    }
    // A fresh outcome is returned, so plain arguments gathered so far are discarded.
    return ParseOutcome{.args = {}, .help = true, .err = {}};
  };
  auto needsValue = [&](size_t i, const OptionSpec& decl) {
    return fail(args, i, ParseFailure::kMissingValue,
                "option " + displayName(decl.short_name, decl.long_name) + " needs a value");
  };

  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--") {
      o.args.insert(o.args.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    // The size test lets "-" and the empty string through as plain arguments, and guarantees that
    // a[1] exists below.
    if (a.size() < 2 || a[0] != '-') {
      o.args.push_back(a);
      continue;
    }

    if (a[1] == '-') {
      // --name or --name=value
      std::string_view body = std::string_view(a).substr(2);
      // The split is at the first "=", so "--repo=a=b" has the value "a=b". Without a "=", eq is
      // npos and the name is the whole body.
      size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      // Tested before the declarations, so a declared option named "help" would not be reached.
      if (name == "help") {
        if (eq != std::string_view::npos) {
          return fail(args, i, ParseFailure::kValueGiven, "option --help takes no value");
        }
        return help();
      }
      const OptionSpec* decl = findLong(name);
      if (!decl)
        return fail(args, i, ParseFailure::kUnknownOption,
                    base::Sprintf("unknown option --%.*s", static_cast<int>(name.size()), name.data()));
      if (!decl->takesValue()) {
        if (eq != std::string_view::npos) {
          return fail(args, i, ParseFailure::kValueGiven, "option --" + decl->long_name + " takes no value");
        }
        *decl->flag = true;
        continue;
      }
      // Taking the value from the next argument advances i; the saved position makes a refusal
      // hand back the option itself, not its value.
      const size_t at = i;
      std::string text;
      // "--repo=" gives an empty value and leaves the next argument alone; it does not count as a
      // missing value.
      if (eq != std::string_view::npos) {
        text = std::string(body.substr(eq + 1));
      } else if (i + 1 < args.size()) {
        // The next argument is taken whatever it looks like, so in "--repo -x" the value is "-x",
        // and even "--" would be consumed.
        text = args[++i];
      } else {
        return needsValue(i, *decl);
      }
      if (std::optional<std::string> refused = store(*decl, text)) {
        return fail(args, at, ParseFailure::kRefusedValue, *refused);
      }
      continue;
    }

    // A cluster of short options: -h, -rVALUE, -r VALUE, -jq (flags).
    for (size_t j = 1; j < a.size(); j++) {
      char c = a[j];
      if (c == 'h') return help();
      const OptionSpec* decl = findShort(c);
      // The whole cluster is handed back: if j is a flag and x is unknown, "-jx" returns "-jx"
      // although the flag is already set.
      if (!decl) return fail(args, i, ParseFailure::kUnknownOption, base::Sprintf("unknown option -%c", c));
      if (!decl->takesValue()) {
        *decl->flag = true;
        continue;
      }
      const size_t at = i;
      std::string text;
      // What follows the letter is the value, unchanged: "-rX" gives "X" and "-r=X" gives "=X".
      if (j + 1 < a.size()) {
        text = a.substr(j + 1);
      } else if (i + 1 < args.size()) {
        text = args[++i];
      } else {
        return needsValue(i, *decl);
      }
      if (std::optional<std::string> refused = store(*decl, text)) {
        return fail(args, at, ParseFailure::kRefusedValue, *refused);
      }
      // The rest of the cluster, if there was one, was the value; going on would read its letters
      // as options.
      break;
    }
  }
  return o;
}

size_t OptionParser::FirstArgument(const std::vector<std::string>& args) const {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // When "--" comes last, i + 1 equals args.size(), the result for no argument.
    if (a == "--") return i + 1;
    if (a.size() < 2 || a[0] != '-') return i;
    if (a[1] == '-') {
      std::string_view body = std::string_view(a).substr(2);
      // The value is part of this argument, so nothing after it is skipped.
      if (body.find('=') != std::string_view::npos) continue;
      const OptionSpec* decl = findLong(body);
      if (decl && decl->takesValue()) i++;
      continue;
    }
    for (size_t j = 1; j < a.size(); j++) {
      const OptionSpec* decl = findShort(a[j]);
      if (!decl || !decl->takesValue()) continue;
      // The option is the cluster's last letter, so its value is the next argument. With j a flag
      // and r taking a value, {"-jr", "x", "ls"} gives 2. If the value is absent, i passes the end
      // and the loop stops with args.size().
      if (j + 1 == a.size()) i++;
      break;
    }
  }
  return args.size();
}

std::string OptionParser::Usage() const {
  struct Line {
    std::string left, right;
  };
  std::vector<Line> app;
  for (const OptionSpec& s : specs_) {
    std::string left = displayName(s.short_name, s.long_name);
    // A long form is shown as "--repo=LOCATION"; an option with only a short form as "-r
    // LOCATION".
    if (!s.value_name.empty() && s.takesValue()) left += (s.long_name.empty() ? " " : "=") + s.value_name;
    app.push_back({left, s.description});
  }
  Line helpLine{"-h, --help", "Show this help message"};
  // The help line takes part in the width as well. The padding in put subtracts each left part
  // from width as unsigned sizes, so width must be at least as large as the longest one. With "-r,
  // --repo=LOCATION" (19) as the widest, "-h, --help" (10) gets 11 spaces.
  size_t width = helpLine.left.size();
  for (const Line& l : app) width = std::max(width, l.left.size());

  auto put = [&](std::string* out, const Line& l) {
    *out += "  " + l.left + std::string(width - l.left.size() + 2, ' ') + l.right + "\n";
  };
  std::string out = "Usage:\n  " + usage_line_ + "\n";
  if (!description_.empty()) out += "\n" + description_;
  if (!app.empty()) {
    out += "\nOptions:\n";
    for (const Line& l : app) put(&out, l);
  }
  put(&out, helpLine);
  if (!epilogue_.empty()) out += "\n" + epilogue_;
  return out;
}

OptionSpec ListOption(std::string long_name, std::string value_name, std::string description,
                      std::vector<std::string>* out, std::function<base::Error(const std::string&)> check) {
  // The callback keeps the pointer, so the vector must outlive every copy of the declaration. An
  // empty check accepts all values.
  return OptionSpec{.long_name = std::move(long_name),
                    .value_name = std::move(value_name),
                    .description = std::move(description),
                    .set = [out, check = std::move(check)](const std::string& v) -> base::Error {
                      if (check) TRY(check(v));
                      out->push_back(v);
                      return base::Error();
                    }};
}

OptionSpec FlagOption(std::string long_name, std::string description, bool* out) {
  // The pointer must not be null: takesValue() recognises a flag by it.
  return OptionSpec{.long_name = std::move(long_name), .description = std::move(description), .flag = out};
}

base::Result<int64_t> ParseCount(std::string_view text) {
  if (text.empty()) return base::Error::New("not a number");
  int64_t n = 0;
  for (char c : text) {
    if (!isDigit(c)) return base::Error::New("not a whole number of 0 or more");
    const int d = c - '0';
    // Tested before multiplying, since signed overflow is undefined. With n at 922337203685477580,
    // a next digit of 7 just reaches the maximum and 8 is refused.
    if (n > (std::numeric_limits<int64_t>::max() - d) / 10) return base::Error::New("number too large");
    n = n * 10 + d;
  }
  return n;
}

base::Result<std::chrono::seconds> ParseDuration(std::string_view text) {
  if (text.empty()) return base::Error::New("empty duration");
  const base::Error malformed =
      base::Error::New("not a duration (digits and a unit, such as 30d, 2w, 12h, 90m, 45s or 1d12h)");
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t total = 0;
  size_t i = 0;
  // Each pass reads one group of digits and its unit and adds it to the total: "1d12h" gives 86400
  // + 43200 = 129600. A repeated unit simply adds up.
  while (i < text.size()) {
    if (!isDigit(text[i])) return malformed;
    int64_t n = 0;
    for (; i < text.size() && isDigit(text[i]); i++) {
      const int d = text[i] - '0';
      if (n > (kMax - d) / 10) return base::Error::New("duration too long");
      n = n * 10 + d;
    }
    if (i == text.size()) return malformed;  // a number without its unit
    int64_t unit = 0;
    switch (text[i++]) {
      case 's':
        unit = 1;
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 86400;
        break;
      case 'w':
        unit = 7 * 86400;
        break;
      default:
        return malformed;
    }
    // The division comes first so that n * unit in the second test cannot overflow; that test then
    // guards the addition.
    if (n > kMax / unit || total > kMax - n * unit) return base::Error::New("duration too long");
    total += n * unit;
  }
  return std::chrono::seconds(total);
}

OptionSpec CountOption(std::string long_name, std::string value_name, std::string description,
                       std::optional<int64_t>* out) {
  return OptionSpec{.long_name = std::move(long_name),
                    .value_name = std::move(value_name),
                    .description = std::move(description),
                    .set = [out](const std::string& v) -> base::Error {
                      ASSIGN_OR_RETURN(*out, ParseCount(v));
                      return base::Error();
                    }};
}

OptionSpec DurationOption(std::string long_name, std::string value_name, std::string description,
                          std::optional<std::chrono::seconds>* out) {
  return OptionSpec{.long_name = std::move(long_name),
                    .value_name = std::move(value_name),
                    .description = std::move(description),
                    .set = [out](const std::string& v) -> base::Error {
                      ASSIGN_OR_RETURN(*out, ParseDuration(v));
                      return base::Error();
                    }};
}

}  // namespace pelmar
