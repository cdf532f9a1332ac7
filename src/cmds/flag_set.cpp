/*
 * Parses command-line options in the syntax of Go's flag package, writing the values into the
 * caller's variables. Each typed definition stores the default in its target, wraps the target in
 * a Value and enters it in formal_, the name-ordered map shared by parsing, Set and the listing.
 * Parse copies the arguments into args_, and parseOne eats them from the front until the options
 * end or one fails; the rest is Args(). Bad options go through failf, which prints the message and
 * the help. Only pointers to the targets are kept, so they must outlive the set.
 */
#include "cmds/flag_set.hpp"

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <utility>

#include <fmt/format.h>

#include "base/go_quote.hpp"

namespace burrow::flag {

const Error ErrHelp = Error::New("flag: help requested");

namespace {

// Go's boolValue reports every bad text with this one error.
const Error errParse = Error::New("parse error");

class stringValue final : public Value {
 public:
  explicit stringValue(std::string* target) : target_(target) {}
  std::string String() const override { return *target_; }
  Error Set(std::string_view text) override {
    target_->assign(text);
    return {};
  }
  std::string ZeroString() const override { return ""; }
  std::string TypeName() const override { return "string"; }

 private:
  std::string* target_;
};

class boolValue final : public Value {
 public:
  explicit boolValue(bool* target) : target_(target) {}
  std::string String() const override { return *target_ ? "true" : "false"; }
  Error Set(std::string_view text) override {
    // As in Go, a bad text still leaves the option off.
    const bool ok = ParseBool(text, *target_);
    return ok ? Error() : errParse;
  }
  bool IsBool() const override { return true; }
  std::string ZeroString() const override { return "false"; }

 private:
  bool* target_;
};

// Go's strconv.Atoi without the base prefixes: an optional sign and
// decimal digits, within the range of int.
class intValue final : public Value {
 public:
  explicit intValue(int* target) : target_(target) {}
  std::string String() const override { return std::to_string(*target_); }
  Error Set(std::string_view text) override {
    int v = 0;
    const char* end = text.data() + text.size();
    const char* from = text.data();
    if (!text.empty() && text.front() == '+') ++from;
    // from_chars takes a minus but no plus, hence the skip above; it also reports a number outside
    // int through ec.
    const auto [ptr, ec] = std::from_chars(from, end, v);
    // The target changes only when the whole text was read as a number: for 12x ptr stops at x,
    // and the old value stays.
    if (text.empty() || ec != std::errc() || ptr != end) return errParse;
    *target_ = v;
    return {};
  }
  std::string ZeroString() const override { return "0"; }
  std::string TypeName() const override { return "int"; }

 private:
  int* target_;
};

// Go's UnquoteUsage: a `back-quoted` word in the help names the value and
// loses its quotes; otherwise the value's type names it.
std::pair<std::string, std::string> unquoteUsage(const Flag& f) {
  const std::string& usage = f.Usage;
  const auto open = usage.find('`');
  if (open != std::string::npos) {
    const auto close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      std::string text = usage.substr(0, open) + name + usage.substr(close + 1);
      return {std::move(name), std::move(text)};
    }
  }
  // Reached too with a lone back quote, which then stays in the text. On/off options get no name.
  return {f.Value->IsBool() ? "" : f.Value->TypeName(), usage};
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes past the inserted text: a line feed replaced by itself plus an indent would
  // otherwise be found again without end.
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

}  // namespace

bool ParseBool(std::string_view text, bool& out) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    out = true;
    return true;
  }
  // Written before the text is judged, so a caller sees false even when the result reports a bad
  // text.
  out = false;
  return text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
         text == "False";
}

FlagSet::FlagSet(std::string name)
    : name_(std::move(name)), out_(&std::cerr), helpOut_(&std::cout) {}

void FlagSet::StringVar(std::string* target, std::string name, std::string def,
                        std::string usage) {
  *target = std::move(def);
  // The target must already hold the default, as define records its text for the listing. The
  // holder sits behind a unique_ptr, so its address stays valid while owned_ grows.
  owned_.push_back(std::make_unique<stringValue>(target));
  define(*owned_.back(), std::move(name), std::move(usage));
}

void FlagSet::IntVar(int* target, std::string name, int def, std::string usage) {
  *target = def;
  owned_.push_back(std::make_unique<intValue>(target));
  define(*owned_.back(), std::move(name), std::move(usage));
}

void FlagSet::BoolVar(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  owned_.push_back(std::make_unique<boolValue>(target));
  define(*owned_.back(), std::move(name), std::move(usage));
}

void FlagSet::Var(flag::Value& value, std::string name, std::string usage) {
  define(value, std::move(name), std::move(usage));
}

void FlagSet::define(flag::Value& value, std::string name, std::string usage) {
  if (formal_.contains(name)) {
    // A second definition is a bug in the program, not in its input.
    Output() << (name_.empty() ? fmt::format("flag redefined: {}", name)
                               : fmt::format("{} flag redefined: {}", name_, name))
             << std::endl;
    std::abort();
  }
  // The flag takes a copy of the name because the next line moves name into the key.
  Flag f{name, std::move(usage), &value, value.String()};
  formal_.emplace(std::move(name), std::move(f));
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  const auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

Error FlagSet::Set(std::string_view name, std::string_view value) {
  const auto it = formal_.find(name);
  if (it == formal_.end()) return Error::New(fmt::format("no such flag -{}", name));
  return it->second.Value->Set(value);
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, f] : formal_) fn(f);
}

void FlagSet::PrintDefaults(std::ostream& out) const {
  VisitAll([&out](const Flag& f) {
    std::string line = "  -" + f.Name;
    auto [name, usage] = unquoteUsage(f);
    if (!name.empty()) {
      line += ' ';
      line += name;
    }
    // One-letter options without a value word keep their help on the same line.
    if (line.size() <= 4)
      line += '\t';
    else
      line += "\n    \t";
    // Later lines of a help text get the indent of the first, as with the level list of log-level.
    replaceAll(usage, "\n", "\n    \t");
    line += usage;
    if (f.DefValue != f.Value->ZeroString()) {
      // String defaults are quoted, which makes spaces in them visible; numbers and custom values
      // are printed bare.
      if (dynamic_cast<const stringValue*>(f.Value) != nullptr)
        line += fmt::format(" (default {})", GoQuote(f.DefValue));
      else
        line += fmt::format(" (default {})", f.DefValue);
    }
    line += '\n';
    out << line;
  });
  out.flush();
}

void FlagSet::usage(std::ostream& out) {
  if (Usage) {
    Usage(out);
    return;
  }
  if (name_.empty())
    out << "Usage:\n";
  else
    out << "Usage of " << name_ << ":\n";
  PrintDefaults(out);
}

Error FlagSet::failf(std::string msg) {
  Output() << msg << '\n';
  Output().flush();
  usage(Output());
  return Error::New(std::move(msg));
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_ = args;
  Error err;
  while (parseOne(err)) {
  }
  // args_ now holds what the options left. A failed parse has already printed its message and must
  // not print a second.
  if (!err && refuseArgs_ && !args_.empty())
    err = failf("unexpected argument " + GoQuote(args_.front()));
  return err;
}

bool FlagSet::parseOne(Error& err) {
  if (args_.empty()) return false;
  // A copy, because erasing the front of args_ below would change what a reference sees.
  const std::string s = args_.front();
  // A lone - is an ordinary argument and, like other non-options, stays in args_.
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t minuses = 1;
  if (s[1] == '-') {
    ++minuses;
    if (s.size() == 2) {  // "--" ends the options and is consumed
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = failf("bad flag syntax: " + s);
    return false;
  }

  args_.erase(args_.begin());
  bool hasValue = false;
  std::string value;
  // The name cannot start with "=", so the search begins after it.
  if (const auto eq = name.find('=', 1); eq != std::string::npos) {
    // Only the first = divides: -key=a=b gives name key and value a=b, while -key= gives an empty
    // value that still counts as given.
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }

  const auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Looked at after the map, so a program can define its own help or h option.
    if (name == "help" || name == "h") {
      usage(HelpOutput());
      err = ErrHelp;
      return false;
    }
    err = failf("flag provided but not defined: -" + name);
    return false;
  }

  flag::Value& v = *it->second.Value;
  // An on/off option does not take the next argument: in -v false, the word false stays behind and
  // ends the options.
  if (v.IsBool()) {
    if (hasValue) {
      if (Error e = v.Set(value)) {
        err = failf(fmt::format("invalid boolean value {} for -{}: {}", GoQuote(value), name,
                                e.Text()));
        return false;
      }
    } else if (Error e = v.Set("true")) {
      err = failf(fmt::format("invalid boolean flag {}: {}", name, e.Text()));
      return false;
    }
    return true;
  }

  if (!hasValue && !args_.empty()) {
    // The next argument is taken whatever it looks like, so -key -x sets key to -x.
    value = args_.front();
    args_.erase(args_.begin());
    hasValue = true;
  }
  if (!hasValue) {
    err = failf("flag needs an argument: -" + name);
    return false;
  }
  if (Error e = v.Set(value)) {
    err = failf(
        fmt::format("invalid value {} for flag -{}: {}", GoQuote(value), name, e.Text()));
    return false;
  }
  return true;
}

}  // namespace burrow::flag
