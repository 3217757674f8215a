// veriviri: list, inspect, capture, record and export time-of-flight cameras and recordings.
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "cli.h"

using namespace veriviri::cli;

namespace {

// Appended to the top-level help as its footer. Only the top-level --help shows it; a subcommand's
// help carries its own footer.
const char kExitCodes[] =
    "Exit codes:\n"
    "  0  success\n"
    "  1  the camera or the library refused or failed, or a file could not be written\n"
    "  2  bad arguments or options\n"
    "  3  the URI names no camera or recording that could be opened\n"
    "  4  capture failed (the capture error is printed)\n"
    "  5  not supported by this build of the library or by this camera\n";

// Joined after the first line of the program description, so the URI forms appear at the top of
// the top-level --help.
const char kUris[] =
    "URIs: usb://BUS:PORT[:ADDRESS], eth://ID[:TOKEN]@IP, file://PATH, or the path of a "
    "recording (.oni).";

// The deepest subcommand the parser reached, for its usage text.
const CLI::App *deepest(const CLI::App &app) {
  // get_subcommands() with no filter lists only the subcommands the parser took. The loop returns
  // on the first one, so the walk follows one parsed command per level. It returns the app itself
  // when nothing below it was parsed.
  for (const CLI::App *sub : app.get_subcommands()) return deepest(*sub);
  return &app;
}

// Numbers above zero, with a readable message (CLI11's own names the largest double).
const CLI::Validator kPositive(
    [](std::string &text) {
      // strtod must consume the whole text. Empty text leaves end at the start, and "5x" leaves
      // end on 'x'; both are rejected.
      char *end = nullptr;
      const double v = std::strtod(text.c_str(), &end);
      // !(v > 0.0) rejects zero, negatives and NaN in one test. "0.5" and "1e-3" pass. Any
      // returned text is the error, and the empty string below means the value is accepted.
      if (end == text.c_str() || *end != '\0' || !(v > 0.0)) return "must be a number above 0, not '" + text + "'";
      return std::string();
    },
    "POSITIVE");

// The options of every command and the subcommands that take them; dispatch() runs the one
// the parser reached.
struct Commands {
  // The parser binds every option to a field of these structs, so a Commands must stay where it is
  // from registration until dispatch() has read them. main keeps it on its stack for the whole
  // run.
  GlobalOptions global;
  ListOptions list;
  InfoOptions info;
  CaptureOptions capture;
  ExportOptions exp;
  ParamOptions param;
  FilterOptions filter;
  CalibOptions calib;
  FirmwareOptions firmware;
  ViewOptions view;

  // Filled in by the add_* functions. dispatch() dereferences each of them, so every add_* call
  // must run before it. The parent commands param and calib are not kept, because only their
  // leaves are dispatched.
  CLI::App *c_list = nullptr;
  CLI::App *c_info = nullptr;
  CLI::App *c_capture = nullptr;
  CLI::App *c_export = nullptr;
  CLI::App *c_param_get = nullptr;
  CLI::App *c_param_set = nullptr;
  CLI::App *c_filter = nullptr;
  // The PARAM positional itself, kept so dispatch() can tell from its count whether PARAM was
  // typed at all.
  CLI::Option *filter_param = nullptr;
  CLI::App *c_calib_download = nullptr;
  CLI::App *c_firmware = nullptr;
  CLI::App *c_view = nullptr;
};

// Registered on the root app. Because main enables fallthrough, these options are also accepted
// after a command word, as in "veriviri list -v".
void add_global_options(CLI::App &app, GlobalOptions &g) {
  app.add_option("--log", g.log_file, "Write the library's log to FILE (debug level)")
      ->type_name("FILE");
  app.add_flag("-v,--verbose", g.verbose,
               "Show the library's messages on standard error (repeat for more: warnings, "
               "information, debug, trace)");
  app.add_option("--data-dir", g.data_dir,
                 "Directory of calibration and lens files (default ~/.cache/veriviri)")
      ->type_name("DIR");
}

void add_list_and_info(CLI::App &app, Commands &c) {
  c.c_list = app.add_subcommand("list", "List the cameras on every transport: URI, "
                                        "product, serial and firmware");
  // list and info each have their own --json field, so one run's flag never leaks into the other
  // command.
  c.c_list->add_flag("--json", c.list.json, "Print a JSON array");

  c.c_info = app.add_subcommand(
      "info", "Show a camera's or recording's identity, image, settings, calibration and lens");
  c.c_info->add_option("URI", c.info.uri, "Camera URI or recording path")->required();
  c.c_info->add_flag("--json", c.info.json, "Print a JSON object");
}

void add_capture(CLI::App &app, Commands &c) {
  // A reference, so the options below bind to the fields inside c.capture rather than to a copy.
  CaptureOptions &cap = c.capture;
  CLI::App *c_cap = c.c_capture = app.add_subcommand(
      "capture", "Capture frames with a live status line; optionally record them");
  c_cap->add_option("URI", cap.uri, "Camera URI or recording path")->required();
  // kPositive rejects 0, so "-n 0" fails at parse time with the POSITIVE message rather than
  // meaning "no limit".
  c_cap->add_option("-n,--frames", cap.frames, "Stop after N frames")
      ->check(kPositive)->type_name("N");
  c_cap->add_option("--seconds", cap.seconds, "Stop after S seconds")
      ->check(kPositive)->type_name("S");
  c_cap->add_option("--record", cap.record, "Record the raw frames into FILE.oni")
      ->type_name("FILE");
  c_cap->add_flag("--dist", cap.dist, "Also decode and record distance images (with --record)");
  c_cap->add_flag("--gray", cap.gray, "Also decode and record gray images (with --record)");
  c_cap->add_flag("--loop", cap.loop, "Recordings: start over at the end");
  c_cap->add_flag("--realtime", cap.realtime,
                  "Recordings: deliver frames at their recorded times (default: as fast as "
                  "they are read)");
  c_cap->add_flag("--force", cap.force, "Replace the --record file if it exists");
  c_cap->add_flag("--json", cap.json, "Print the final summary as a JSON object");
  // A repeatable option collecting each NAME[=PARAM] text as given; splitting on '=' is left to
  // the command.
  c_cap->add_option("--filter", cap.filters, "Enable a filter first: NAME[=PARAM] (repeatable)")
      ->type_name("NAME[=PARAM]");
  c_cap->footer("Without -n or --seconds a camera is captured until Ctrl-C and a recording to "
                "its end. A recording is written to a temporary file beside FILE and renamed "
                "when complete; a capture interrupted with Ctrl-C keeps the frames recorded. "
                "The recording being replayed is never recorded onto.");
}

void add_export(CLI::App &app, Commands &c) {
  ExportOptions &exp = c.exp;
  CLI::App *c_exp = c.c_export = app.add_subcommand(
      "export",
      "Write distance and gray PNGs (colour-mapped, 16-bit), PLY/PCD point clouds, the "
      "intrinsics and CSV statistics");
  c_exp->add_option("URI", exp.uri, "Camera URI or recording path")->required();
  // Both URI and -o are required, so "export URI" alone is a parse error and is reported with the
  // export usage line.
  c_exp->add_option("-o,--out", exp.out_dir, "Output directory (created if missing)")
      ->required()->type_name("DIR");
  c_exp->add_flag("--png", exp.png, "Colour-mapped distance and auto-brightness gray PNGs");
  c_exp->add_flag("--depth16", exp.depth16,
                  "Depth (z along the optical axis) as 16-bit PNG in millimetres, 0 = invalid");
  c_exp->add_flag("--distance16", exp.distance16,
                  "Radial distance as 16-bit PNG in millimetres, 0 = invalid");
  c_exp->add_flag("--gray16", exp.gray16, "Gray (amplitude) as 16-bit PNG");
  c_exp->add_flag("--ply", exp.ply, "Binary PLY point clouds with colour (points in range)");
  c_exp->add_flag("--pcd", exp.pcd, "Binary PCD point clouds with colour (points in range)");
  c_exp->add_flag("--organized", exp.organized,
                  "PLY and PCD keep every pixel (width x height, NaN outside the range)");
  c_exp->add_flag("--csv", exp.csv, "Per-frame statistics in stats.csv");
  c_exp->add_option("--every", exp.every, "Export every Nth frame")
      ->check(kPositive)->type_name("N");
  c_exp->add_option("--range", exp.range,
                    "Distance window MIN:MAX in metres for colours and points (default: from "
                    "the first frame)")
      ->type_name("MIN:MAX");
  c_exp->add_option("-n,--frames", exp.frames, "Stop after N frames")
      ->check(kPositive)->type_name("N");
  c_exp->add_option("--seconds", exp.seconds, "Stop after S seconds")
      ->check(kPositive)->type_name("S");
  // The accepted range is exactly that of a signed 16-bit integer.
  c_exp->add_option("--brightness", exp.brightness, "Gray PNG brightness (640 neutral)")
      ->check(CLI::Range(-32768, 32767))->type_name("B");
  c_exp->add_option("--filter", exp.filters, "Enable a filter first: NAME[=PARAM] (repeatable)")
      ->type_name("NAME[=PARAM]");
  c_exp->add_flag("--json", exp.json, "Print the final summary as a JSON object");
  c_exp->footer("Without a format option: --png --depth16 --ply --csv. Files are named "
                "frame_NNNNNN_dist.png, _gray.png, _depth16.png, _distance16.png, _gray16.png, "
                "frame_NNNNNN.ply and .pcd after the frame's position in the capture; "
                "intrinsics.json describes the camera for them.");
}

void add_param_and_filter(CLI::App &app, Commands &c) {
  ParamOptions &param = c.param;
  CLI::App *c_param = app.add_subcommand("param", "Read or write a device parameter");
  // require_subcommand(1) asks for exactly one of get and set. A bare "veriviri param" is then a
  // parse error rather than reaching dispatch().
  c_param->require_subcommand(1);
  // The same parameter list is attached to param, get and set, so the --help of each of them shows
  // it.
  c_param->footer("Parameters (name or id):\n" + param_names());
  CLI::App *c_pget = c.c_param_get = c_param->add_subcommand("get", "Print a parameter's value");
  c_pget->add_option("URI", param.uri, "Camera URI or recording path")->required();
  c_pget->add_option("ID", param.id, "Parameter name or id")->required();
  c_pget->add_flag("--json", param.json, "Print a JSON object: name, id, value, unit");
  // get and set bind the same ParamOptions fields. Only one of them can be parsed in a run, and
  // dispatch() tells them apart by setting param.set.
  CLI::App *c_pset = c.c_param_set = c_param->add_subcommand("set", "Write a parameter");
  c_pset->add_option("URI", param.uri, "Camera URI or recording path")->required();
  c_pset->add_option("ID", param.id, "Parameter name or id")->required();
  c_pset->add_option("VALUE", param.value, "Value; several values separated by commas")
      ->required();
  c_pget->footer("Parameters (name or id):\n" + param_names());
  c_pset->footer("Parameters (name or id):\n" + param_names());

  FilterOptions &filter = c.filter;
  CLI::App *c_filter = c.c_filter = app.add_subcommand(
      "filter", "Enable or disable a processing filter of the camera's driver");
  c_filter->add_option("URI", filter.uri, "Camera URI or recording path")->required();
  // IsMember limits ACTION to the two words, so any other word is a parse error before the filter
  // command runs.
  c_filter->add_option("ACTION", filter.action, "enable or disable")
      ->required()->check(CLI::IsMember({"enable", "disable"}));
  c_filter->add_option("NAME", filter.name, "Filter name")->required();
  // PARAM is optional. Its option pointer is kept because a value field alone cannot show whether
  // it was given.
  c.filter_param = c_filter->add_option("PARAM", filter.param, "Filter parameter");
  c_filter->footer("Filters:\n" + filter_names() +
                   "Filters are settings of the open device: they last until it is closed, so "
                   "this command mainly checks that the driver accepts them. To capture or "
                   "export with filters use --filter NAME[=PARAM] there.");
}

void add_calib_and_firmware(CLI::App &app, Commands &c) {
  CLI::App *c_calib = app.add_subcommand("calib", "Camera calibration data");
  c_calib->require_subcommand(1);
  CLI::App *c_cdl = c.c_calib_download = c_calib->add_subcommand(
      "download", "Fetch the camera's calibration package into the data directory");
  // Only a URI is taken; the destination is the data directory from the global --data-dir.
  c_cdl->add_option("URI", c.calib.uri, "Camera URI")->required();

  FirmwareOptions &fw = c.firmware;
  CLI::App *c_fw = c.c_firmware = app.add_subcommand(
      "firmware", "Write a firmware image or data block to the camera (asks first)");
  c_fw->add_option("URI", fw.uri, "Camera URI")->required();
  c_fw->add_option("TYPE", fw.type, "Data type 0..255 (0 and 1 reset the camera)")->required();
  c_fw->add_option("VERSION", fw.version, "New version 0..65535")->required();
  c_fw->add_option("FILE", fw.file, "Image file, 1 byte to 6 MiB")->required();
  c_fw->add_flag("-y,--yes", fw.yes, "Do not ask before writing");
}

void add_view(CLI::App &app, Commands &c) {
  ViewOptions &v = c.view;
  CLI::App *c_view = c.c_view = app.add_subcommand(
      "view", "Live viewer in the browser: distance, gray and 3-D points, with controls");
  c_view->add_option("URI", v.uri, "Camera URI or recording path")->required();
  // 0 is inside the accepted range and, per the help text, asks for a free port.
  c_view->add_option("--port", v.port, "TCP port of the page (0: a free one, printed)")
      ->check(CLI::Range(0, 65535))->type_name("N");
  c_view->add_option("--bind", v.bind, "Address to serve on (default 127.0.0.1, this machine "
                                       "only)")->type_name("ADDR");
  c_view->add_option("--record-dir", v.record_dir,
                     "Directory of the recordings started from the page (default: here)")
      ->type_name("DIR");
  c_view->footer("Open the printed address in a browser; Ctrl-C stops. From another machine, "
                 "forward the port over SSH (ssh -L 8765:127.0.0.1:8765 HOST).");
}

// The usage line of the subcommand the parser reached, with the program and the parents in
// front (a subcommand's help names only itself); "" when its help has none.
std::string usage_line(const CLI::App &sub, const std::string &parents) {
  // The help text is generated here only to lift its "Usage:" line out of it.
  const std::string help = sub.help();
  const size_t at = help.find("Usage:");
  if (at == std::string::npos) return "";
  const size_t from = at + std::strlen("Usage: ");
  // Takes everything from just after "Usage: " up to the next newline. If there is no newline,
  // find returns npos and substr keeps the rest of the text.
  std::string line = help.substr(from, help.find('\n', from) - from);
  // For the root app the first word is the program name, which is dropped because "veriviri" is
  // written in front below. If the line has no space, find gives npos, npos + 1 wraps to 0, and
  // the whole line is kept.
  if (sub.get_parent() == nullptr) line = line.substr(line.find(' ') + 1);
  // Example for "param get": parents is " param" and line begins with "get", giving "Usage:
  // veriviri param get ...".
  return "Usage: veriviri" + parents + " " + line + "\n";
}

// The usage line of `sub` and where to read more, on standard error.
void print_usage_hint(const CLI::App &sub) {
  std::string parents;
  // Walks up the ancestors but stops before the root, whose name is replaced by "veriviri". Each
  // name is put in front of the others, so for "param get" the loop sees only param and yields "
  // param".
  for (const CLI::App *a = sub.get_parent(); a != nullptr && a->get_parent() != nullptr;
       a = a->get_parent()) {
    parents = " " + a->get_name() + parents;
  }
  // Empty for the root, so the hint reads "Run 'veriviri --help'". For "param get" it reads "Run
  // 'veriviri param get --help'".
  const std::string command = sub.get_parent() != nullptr ? parents + " " + sub.get_name() : "";
  std::cerr << usage_line(sub, parents) << "Run 'veriviri" << command
            << " --help' for more information.\n"
            << std::flush;
}

// A parse error: the error, the command's usage line and where to read more.
int report_parse_error(const CLI::App &app, const CLI::ParseError &e) {
  std::cerr << "veriviri: " << e.what() << "\n";
  // deepest() is taken after the failed parse, so the usage shown is that of the command the
  // parser had reached, or of the root.
  print_usage_hint(*deepest(app));
  return kExitUsage;
}

// The first word of `args` from `from` on that is not an option or an option's value; the
// options that take a value are those of the command `app` (and of its parents).
size_t first_word(const CLI::App &app, const std::vector<std::string> &args, size_t from) {
  for (size_t i = from; i < args.size(); ++i) {
    const std::string &a = args[i];
    // Everything after "--" is a word: the word just after it is returned, or args.size() when
    // "--" is last.
    if (a == "--") return i + 1 < args.size() ? i + 1 : args.size();
    // A lone "-" or any text not starting with '-' counts as a word.
    if (a.size() < 2 || a[0] != '-') return i;
    // "--opt=value" carries its own value, so the next argument is not skipped.
    if (a.find('=') != std::string::npos) continue;
    // Looks the option up on this command and then each parent, matching the fallthrough that lets
    // parent options follow a command word. Unknown options and flags skip only themselves.
    for (const CLI::App *at = &app; at != nullptr; at = at->get_parent()) {
      const CLI::Option *opt = at->get_option_no_throw(a);
      if (opt != nullptr && opt->get_expected_min() > 0) {
        // Together with the loop's ++i this steps past the value. For "--log f.txt list", "--log"
        // wants a value, i moves from 0 to 2, and "list" is returned.
        ++i;  // the option's value
        break;
      }
    }
  }
  return args.size();
}

// A mistyped command ("veriviri lst", "veriviri param gte"): one line that names it and the
// nearest command, the usage and where to read more; exit code 2. -1 when every command word is
// known (the parser then reports whatever else is wrong).
int check_command_words(const CLI::App &app, int argc, char **argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const CLI::App *at = &app;
  std::string path;
  size_t i = 0;
  while (true) {
    // The accept-all filter lists every registered subcommand, not just parsed ones; this runs
    // before any parse.
    const std::vector<const CLI::App *> subs =
        at->get_subcommands([](const CLI::App *) { return true; });
    // A command with no subcommands ends the walk. Any words left after it are the parser's to
    // judge.
    if (subs.empty()) return -1;
    i = first_word(*at, args, i);
    if (i >= args.size()) return -1;
    const CLI::App *next = nullptr;
    std::vector<std::string> names;
    for (const CLI::App *sub : subs) {
      names.push_back(sub->get_name());
      if (sub->get_name() == args[i]) next = sub;
    }
    if (next == nullptr) {
      // An empty result from nearest_name leads to the branch that lists every command instead of
      // suggesting one.
      const std::string near = nearest_name(args[i], names);
      std::string known;
      for (const std::string &n : names) known += (known.empty() ? "" : ", ") + n;
      if (near.empty()) {
        error("unknown command \"%s%s\" (commands: %s)", path.c_str(), args[i].c_str(),
              known.c_str());
      } else {
        error("unknown command \"%s%s\", did you mean \"%s%s\"?", path.c_str(), args[i].c_str(),
              path.c_str(), near.c_str());
      }
      print_usage_hint(*at);
      return kExitUsage;
    }
    // path holds the command words matched so far, so "veriviri param gte" is reported as "param
    // gte" with the suggestion "param get".
    path += args[i] + " ";
    at = next;
    // The next word is searched from the one after the matched command, with that command's
    // options now counted.
    ++i;
  }
}

// Runs the command the parser reached; its exit code.
int dispatch(Commands &c) {
  const GlobalOptions &g = c.global;
  // Set before any branch, from whether PARAM was typed, because filter.param alone cannot show
  // that.
  c.filter.has_param = c.filter_param->count() > 0;
  if (c.c_list->parsed()) return cmd_list(g, c.list);
  if (c.c_info->parsed()) return cmd_info(g, c.info);
  if (c.c_capture->parsed()) return cmd_capture(g, c.capture);
  if (c.c_export->parsed()) return cmd_export(g, c.exp);
  if (c.c_param_get->parsed() || c.c_param_set->parsed()) {
    // get and set share cmd_param, and this flag tells it which one ran.
    c.param.set = c.c_param_set->parsed();
    return cmd_param(g, c.param);
  }
  if (c.c_filter->parsed()) return cmd_filter(g, c.filter);
  if (c.c_calib_download->parsed()) return cmd_calib_download(g, c.calib);
  if (c.c_firmware->parsed()) return cmd_firmware(g, c.firmware);
  if (c.c_view->parsed()) return cmd_view(g, c.view);
  // Reached only when no leaf command was parsed.
  return kExitUsage;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"veriviri: list, inspect, capture, record and export time-of-flight depth "
               "cameras and recordings.\n" +
               std::string(kUris)};
  app.name("veriviri");
  app.footer(std::string("\n") + kExitCodes);
  // Exactly one top-level command is required; none or two is a parse error.
  app.require_subcommand(1);
  // With fallthrough, options a subcommand does not know are passed to its parents, so the global
  // options work after the command word.
  app.fallthrough();
  // "--version" prints this text through the CallForVersion handler below.
  app.set_version_flag("--version", std::string("veriviri ") + tovix_version());

  Commands commands;
  add_global_options(app, commands.global);
  add_list_and_info(app, commands);
  add_capture(app, commands);
  add_export(app, commands);
  add_param_and_filter(app, commands);
  add_calib_and_firmware(app, commands);
  add_view(app, commands);

  // Runs before parsing so that a mistyped command word gets the "did you mean" message. A
  // non-negative result means that message and the usage hint are already printed.
  if (const int rc = check_command_words(app, argc, argv); rc >= 0) return rc;
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    return report_parse_error(app, e);
  }
  // Reached only after a successful parse, when the bound option fields and the parsed() states
  // are final.
  return dispatch(commands);
}
