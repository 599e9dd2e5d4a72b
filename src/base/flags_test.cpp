/*
 * Exercises flag parsing and help output through the public interface, mostly with one shared set
 * of registrations. Table-driven cases build a new Settings and FlagSet per row, parse one
 * argument list and compare the targets, the remaining arguments or the exact error text. Later
 * tests cover the help request, lists with existing entries, the rendered usage and descriptions,
 * and the record of flags met. Several parse first and inspect the help afterwards, which pins
 * down that defaults come from registration.
 */
#include "base/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace base::flags {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAreArray;

// Holds a target of each supported type. The FlagSet keeps pointers into it, so tests declare it
// before the set and it is destroyed after.
struct Settings {
  std::string manager;
  std::string state;
  Duration heartbeat{};
  bool executor = false;
  bool storageNode = false;
  std::vector<std::string> labels;
};

// Overwrites the scalar fields of s with the defaults at once, so a test that wants another
// starting value has to assign it after this call.
void registerFlags(FlagSet& flags, Settings& s) {
  flags.addString(&s.manager, "manager", "https://127.0.0.1:18443", "Ondrel Cluster infrastructure endpoint");
  flags.addString(&s.state, "state", "/var/lib/agent.json", "persistent server identity state");
  flags.addDuration(&s.heartbeat, "heartbeat", 60s, "heartbeat interval");
  flags.addBool(&s.executor, "executor", false, "allow allocations");
  // Registered as true, unlike executor, so the cases can show a boolean being switched off as
  // well as on.
  flags.addBool(&s.storageNode, "storage-node", true, "host storage objects");
  flags.addStringList(&s.labels, "label", "server label as key=value; may be repeated");
}

// Rows name just the fields that differ from the defaults. Designated initializers must follow the
// declaration order, so a new field's position matters, and the values here have to stay in step
// with registerFlags.
struct ParseCase {
  std::vector<std::string> args;
  std::vector<std::string> rest = {};
  // Expected settings, starting from the defaults.
  std::string state = "/var/lib/agent.json";
  Duration heartbeat = 60s;
  bool executor = false;
  bool storageNode = true;
  std::vector<std::string> labels = {};
};

TEST(Flags, ParsesValuesInEverySpelling) {
  // The rows cover four things: one or two dashes with a separate or attached value, values that
  // are empty or contain '=', repeated flags, and the ways parsing stops. In {"-state", "/s",
  // "--", "--"} the first "--" ends the flags and is dropped, while the second is left in rest.
  const ParseCase cases[] = {
      {.args = {}},
      {.args = {"-state", "/s"}, .state = "/s"},
      {.args = {"--state", "/s"}, .state = "/s"},
      {.args = {"-state=/s"}, .state = "/s"},
      {.args = {"--state=/s"}, .state = "/s"},
      {.args = {"--state=a=b"}, .state = "a=b"},
      {.args = {"--state="}, .state = ""},
      {.args = {"-state", ""}, .state = ""},
      {.args = {"-state", "-executor"}, .state = "-executor"},  // a value may look like a flag
      {.args = {"-state", "a", "-state", "b"}, .state = "b"},
      {.args = {"-heartbeat", "1h30m"}, .heartbeat = 90min},
      {.args = {"--heartbeat=250ms"}, .heartbeat = 250ms},
      {.args = {"-executor"}, .executor = true},
      {.args = {"--executor=true"}, .executor = true},
      {.args = {"-storage-node=false"}, .storageNode = false},
      {.args = {"--storage-node=0"}, .storageNode = false},
      {.args = {"-executor", "false"}, .rest = {"false"}, .executor = true},  // booleans never take the next argument
      {.args = {"-label", "a=1", "--label=b=2", "-label", "a=3"}, .labels = {"a=1", "b=2", "a=3"}},
      {.args = {"-executor", "run", "-state", "/s"}, .rest = {"run", "-state", "/s"}, .executor = true},
      {.args = {"--", "-executor"}, .rest = {"-executor"}},
      {.args = {"-state", "/s", "--", "--"}, .rest = {"--"}, .state = "/s"},
      {.args = {"-", "-executor"}, .rest = {"-", "-executor"}},
  };
  for (const auto& c : cases) {
    // Adds the row's arguments to any failure message, since the checks below are the same for
    // each row.
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Fresh objects per row matter because parse does not reset targets; a shared Settings would
    // carry labels and changed values into the next row.
    Settings s;
    FlagSet flags("agent");
    registerFlags(flags, s);
    const ParseResult result = flags.parse(c.args);
    // Stops at the first row that fails to parse, as its targets may be half filled; result.error
    // says why.
    ASSERT_EQ(result.status, ParseStatus::Ok) << result.error;
    EXPECT_THAT(result.rest, ElementsAreArray(c.rest));
    // None of the rows passes -manager, so this checks that a flag not given keeps its registered
    // default.
    EXPECT_EQ(s.manager, "https://127.0.0.1:18443");
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.heartbeat, c.heartbeat);
    EXPECT_EQ(s.executor, c.executor);
    EXPECT_EQ(s.storageNode, c.storageNode);
    EXPECT_THAT(s.labels, ElementsAreArray(c.labels));
  }
}

TEST(Flags, AcceptsTheUsualBooleanSpellings) {
  struct Case {
    std::string_view text;
    bool value;
  };
  const Case accepted[] = {{"1", true},  {"t", true},  {"T", true},  {"true", true},  {"TRUE", true},
                           {"True", true}, {"0", false}, {"f", false}, {"F", false}, {"false", false},
                           {"FALSE", false}, {"False", false}};
  for (const auto& c : accepted) {
    Settings s;
    FlagSet flags("agent");
    registerFlags(flags, s);
    // Starts from the opposite value, set after registration, so the check passes only if parse
    // really wrote the target. Without this, "false" would match the default by accident.
    s.executor = !c.value;
    const std::vector<std::string> args{fmt::format("-executor={}", c.text)};
    ASSERT_EQ(flags.parse(args).status, ParseStatus::Ok) << c.text;
    EXPECT_EQ(s.executor, c.value) << c.text;
  }
  // The empty text makes "-executor=", which has a value that does not parse, unlike the bare
  // "-executor", which means true.
  for (std::string_view text : {"yes", "tRUE", "", "2"}) {
    Settings s;
    FlagSet flags("agent");
    registerFlags(flags, s);
    const std::vector<std::string> args{fmt::format("-executor={}", text)};
    EXPECT_EQ(flags.parse(args).status, ParseStatus::Failed) << text;
  }
}

TEST(Flags, ReportsErrorsInTheFamiliarWording) {
  struct Case {
    std::vector<std::string> args;
    std::string_view error;
  };
  // Undefined names are reported with a single dash however they were typed, and without the "=1"
  // part, whereas syntax errors repeat the argument whole. In {"-executor", "--heartbeat"} the
  // boolean takes nothing, so heartbeat is last and lacks its argument. The tab in "no\tway" shows
  // that a rejected value is escaped by quote().
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--version"}, "flag provided but not defined: -version"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-executor", "-x"}, "flag provided but not defined: -x"},
      {{"-state"}, "flag needs an argument: -state"},
      {{"-executor", "--heartbeat"}, "flag needs an argument: -heartbeat"},
      {{"-heartbeat", "abc"}, R"(invalid value "abc" for flag -heartbeat: parse error)"},
      {{"--heartbeat=10"}, R"(invalid value "10" for flag -heartbeat: parse error)"},
      {{"-heartbeat", "1h-5m"}, R"(invalid value "1h-5m" for flag -heartbeat: parse error)"},
      {{"-executor=maybe"}, R"(invalid boolean value "maybe" for -executor: parse error)"},
      {{"--storage-node=no\tway"}, R"(invalid boolean value "no\tway" for -storage-node: parse error)"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    Settings s;
    FlagSet flags("agent");
    registerFlags(flags, s);
    const ParseResult result = flags.parse(c.args);
    // Not fatal, unlike the check in the spelling test: the error text is compared even when the
    // status is wrong.
    EXPECT_EQ(result.status, ParseStatus::Failed) << testing::PrintToString(c.args);
    EXPECT_EQ(result.error, c.error);
  }
}

TEST(Flags, HelpIsRequestedUnlessHelpIsAFlag) {
  // "-help=1" belongs here because the name is cut at '=' before the lookup, so its value is
  // ignored.
  for (std::string arg : {"-h", "--h", "-help", "--help", "-help=1"}) {
    Settings s;
    FlagSet flags("agent");
    registerFlags(flags, s);
    // The undefined "-x" comes after the help flag, so getting HelpRequested instead of Failed
    // shows that parsing returned at once. The leading "-executor" shows that help need not come
    // first.
    const std::vector<std::string> args{"-executor", arg, "-x"};
    EXPECT_EQ(flags.parse(args).status, ParseStatus::HelpRequested) << arg;
  }

  bool human = false;
  FlagSet flags("agent");
  // With "h" registered the lookup succeeds and the help fallback is not reached. As a boolean it
  // leaves "rest" as the first non-flag.
  flags.addBool(&human, "h", false, "human-readable sizes");
  const std::vector<std::string> args{"-h", "rest"};
  const ParseResult result = flags.parse(args);
  EXPECT_EQ(result.status, ParseStatus::Ok);
  EXPECT_TRUE(human);
  EXPECT_THAT(result.rest, ElementsAreArray({"rest"}));
}

TEST(Flags, ListAppendsToEntriesPresentAtRegistration) {
  // Filled before registration, since add takes the default text from the list as it is at that
  // moment.
  std::vector<std::string> labels{"zone=a"};
  FlagSet flags("agent");
  flags.addStringList(&labels, "label", "label");
  const std::vector<std::string> args{"-label", "rack=1"};
  ASSERT_EQ(flags.parse(args).status, ParseStatus::Ok);
  EXPECT_THAT(labels, ElementsAreArray({"zone=a", "rack=1"}));
  // The list now holds two entries, yet the help names just zone=a, the text stored at
  // registration.
  EXPECT_THAT(flags.usage(), testing::HasSubstr("\tlabel (default zone=a)\n"));
}

TEST(Flags, UsageListsFlagsSortedWithTypesAndNonZeroDefaults) {
  Settings s;
  std::string pool, config;
  bool verbose = false;
  Duration interval{};
  FlagSet flags("/usr/bin/agent");
  registerFlags(flags, s);
  // The empty pool, the zero interval and the false verbose flag check that zero defaults are left
  // out for three types.
  flags.addString(&pool, "pool", "", "server pool ID");
  flags.addDuration(&interval, "interval", 0s, "probe interval");
  flags.addBool(&verbose, "v", false, "verbose output");
  // One flag joins several rules: the back-quoted word replaces "string" as the placeholder, the
  // line break needs indenting, and the quotes in the default must be escaped. It is registered
  // last but listed first, which shows the sorting.
  flags.addString(&config, "config", R"(/etc/a "b")", "load settings from `file`\nbefore the other flags");

  // The whole text is compared, so spacing and tabs count. "  -v" is four characters long and
  // keeps its help on the same line; "  -pool string" is longer and breaks.
  EXPECT_EQ(flags.usage(),
            "Usage of /usr/bin/agent:\n"
            "  -config file\n"
            "    \tload settings from file\n"
            "    \tbefore the other flags (default \"/etc/a \\\"b\\\"\")\n"
            "  -executor\n"
            "    \tallow allocations\n"
            "  -heartbeat duration\n"
            "    \theartbeat interval (default 1m0s)\n"
            "  -interval duration\n"
            "    \tprobe interval\n"
            "  -label value\n"
            "    \tserver label as key=value; may be repeated\n"
            "  -manager string\n"
            "    \tOndrel Cluster infrastructure endpoint (default \"https://127.0.0.1:18443\")\n"
            "  -pool string\n"
            "    \tserver pool ID\n"
            "  -state string\n"
            "    \tpersistent server identity state (default \"/var/lib/agent.json\")\n"
            "  -storage-node\n"
            "    \thost storage objects (default true)\n"
            "  -v\tverbose output\n");
}

TEST(Flags, DescribeGivesWhatUsageShowsPerFlag) {
  Settings s;
  std::string config;
  FlagSet flags("agent");
  registerFlags(flags, s);
  flags.addString(&config, "config", "", "load settings from `file`");
  // The temporary vector lives until the end of this statement, long enough for parse, which
  // copies values into the targets. Parsing first makes the rows below prove that the defaults
  // "/var/lib/agent.json" and "1m0s" outlast the values just set.
  ASSERT_EQ(flags.parse(std::vector<std::string>{"-state", "/parsed", "-heartbeat", "5s"}).status, ParseStatus::Ok);

  std::vector<std::string> rows;
  for (const auto& d : flags.describe()) {
    // Joins the fields with bars so that a row compares as one string; an empty placeholder or
    // default shows up as two bars in a row.
    rows.push_back(fmt::format("{}|{}|{}|{}|{}", d.name, d.placeholder, d.help, d.defaultText, d.isString));
  }
  // config has an empty default, yet its last field is true: isString depends on the target's
  // type, not on whether there is a default to quote.
  EXPECT_THAT(rows, ElementsAreArray({
                        "config|file|load settings from file||true",
                        "executor||allow allocations||false",
                        "heartbeat|duration|heartbeat interval|1m0s|false",
                        "label|value|server label as key=value; may be repeated||false",
                        "manager|string|Ondrel Cluster infrastructure endpoint|https://127.0.0.1:18443|true",
                        "state|string|persistent server identity state|/var/lib/agent.json|true",
                        "storage-node||host storage objects|true|false",
                    }));
}

TEST(Flags, UsageShowsTheDefaultsFromRegistrationNotTheParsedValues) {
  Settings s;
  FlagSet flags("agent");
  registerFlags(flags, s);
  // Changes a duration, a boolean and a list, so each could leak its new value into the help if
  // usage() read the targets.
  const std::vector<std::string> args{"-heartbeat", "5s", "-executor", "-label", "a=1"};
  ASSERT_EQ(flags.parse(args).status, ParseStatus::Ok);
  const std::string usage = flags.usage();
  EXPECT_THAT(usage, testing::HasSubstr("heartbeat interval (default 1m0s)\n"));
  // The line break right after the help text is the point: a " (default true)" suffix would come
  // before it and break the match. The label check below works the same way.
  EXPECT_THAT(usage, testing::HasSubstr("\tallow allocations\n"));
  EXPECT_THAT(usage, testing::HasSubstr("may be repeated\n"));
}

TEST(Flags, IsSetTellsWhichFlagsTheLastParseMet) {
  Settings s;
  FlagSet flags("agent");
  registerFlags(flags, s);
  // Parsing stops at "rest", so the "-manager" behind it is left in the remaining arguments and is
  // not recorded.
  const std::vector<std::string> first{"-heartbeat=5s", "--executor=false", "rest", "-manager", "m"};
  ASSERT_EQ(flags.parse(first).status, ParseStatus::Ok);
  EXPECT_TRUE(flags.isSet("heartbeat"));
  EXPECT_TRUE(flags.isSet("executor"));  // set, even to its default
  EXPECT_FALSE(flags.isSet("manager"));  // after the first non-flag
  EXPECT_FALSE(flags.isSet("nonexistent"));

  const std::vector<std::string> second{"-manager", "m"};
  ASSERT_EQ(flags.parse(second).status, ParseStatus::Ok);
  // heartbeat was met by the first parse but not the second, so the record must have been cleared
  // in between. Its target still holds 5s, which is why isSet, not the value, answers this
  // question.
  EXPECT_FALSE(flags.isSet("heartbeat"));
  EXPECT_TRUE(flags.isSet("manager"));
}

}  // namespace
}  // namespace base::flags
