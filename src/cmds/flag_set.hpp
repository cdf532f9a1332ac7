#pragma once

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

// A command-line option parser with the syntax, messages and listing of Go's
// `flag` package (ContinueOnError mode): users of the program see exactly
// those texts, so they are reproduced byte for byte.
namespace burrow::flag {

// Returned by Parse when -h or -help was given and no such option is
// defined; the usage hook has already run. Compared by identity.
extern const Error ErrHelp;  // "flag: help requested"

// The value holder of one option.
class Value {
 public:
  virtual ~Value() = default;
  virtual std::string String() const = 0;
  virtual Error Set(std::string_view text) = 0;
  // An on/off option: given alone it is set to "true", and a value can only
  // follow in the same argument after "=".
  virtual bool IsBool() const { return false; }
  // String() of a freshly made value of the same type; the listing shows a
  // default only when the default's text differs from it.
  virtual std::string ZeroString() const = 0;
  // The word naming the option's value in the listing ("" for none).
  virtual std::string TypeName() const { return "value"; }
};

// One defined option.
struct Flag {
  std::string Name;
  std::string Usage;
  flag::Value* Value = nullptr;
  std::string DefValue;  // Value->String() when the option was defined
};

class FlagSet {
 public:
  explicit FlagSet(std::string name = "");
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Names a set made without a name (Go's FlagSet.Init).
  void Init(std::string name) { name_ = std::move(name); }
  const std::string& Name() const { return name_; }

  // Where parse errors and the help that follows them go (standard error
  // until set).
  std::ostream& Output() const { return *out_; }
  void SetOutput(std::ostream& out) { out_ = &out; }
  // Where the help goes when it is asked for (standard output until set),
  // so that it can be piped into a pager or grep.
  std::ostream& HelpOutput() const { return *helpOut_; }
  void SetHelpOutput(std::ostream& out) { helpOut_ = &out; }

  // Prints the help to the given stream: on a parse error (to Output())
  // and when help is asked for (to HelpOutput()). When unset, prints
  // "Usage of <name>:" and the listing.
  std::function<void(std::ostream&)> Usage;

  // On: an argument left after the options is a parse error instead of
  // being left in Args(), so that an option after a stray word is never
  // silently dropped.
  void SetRefuseArguments(bool refuse) { refuseArgs_ = refuse; }

  // Defining a name twice is a programming error: the message is printed
  // and the process aborts.
  void StringVar(std::string* target, std::string name, std::string def, std::string usage);
  void BoolVar(bool* target, std::string name, bool def, std::string usage);
  void IntVar(int* target, std::string name, int def, std::string usage);
  // `value` must outlive the set.
  void Var(flag::Value& value, std::string name, std::string usage);

  // Parses options up to the first non-option; `args` excludes the command
  // word. A parse error is printed, followed by the usage hook, and returned.
  Error Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }
  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return args_; }

  // Sets an option as if given on the command line.
  Error Set(std::string_view name, std::string_view value);
  // nullptr when no option has that name.
  const Flag* Lookup(std::string_view name) const;
  // Every option, in ascending byte order of names.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  // Writes the option listing.
  void PrintDefaults(std::ostream& out) const;
  void PrintDefaults() const { PrintDefaults(Output()); }

 private:
  void define(flag::Value& value, std::string name, std::string usage);
  // Returns true when one option was consumed; false with no error at the
  // end of the options.
  bool parseOne(Error& err);
  Error failf(std::string msg);
  void usage(std::ostream& out);

  std::string name_;
  std::ostream* out_;
  std::ostream* helpOut_;
  bool parsed_ = false;
  bool refuseArgs_ = false;
  std::map<std::string, Flag, std::less<>> formal_;
  std::vector<std::unique_ptr<flag::Value>> owned_;
  std::vector<std::string> args_;
};

// Go's strconv.ParseBool: 1 t T TRUE true True, 0 f F FALSE false False.
bool ParseBool(std::string_view text, bool& out);

}  // namespace burrow::flag
