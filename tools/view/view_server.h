// The live viewer's web server: serves the page's fixed assets over HTTP and streams binary
// frames to every connected browser over a WebSocket, with one browser at a time in control.
//
// Frames are encoded once and shared by all clients. Each client has its own sender thread and
// a slot holding only the newest frame, so a slow browser skips frames instead of queueing them.
// WebSocket upgrades must come from the page's own origin; browsers send text commands that are
// parsed and range-checked here and handed to the application's handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace veriviri::view {

// One command of a browser, parsed and checked for syntax and ranges.
struct Command {
  enum Kind {
    kControl,    // "control": ask for control
    kRelease,    // "release": give control back
    kPause,      // "pause"
    kResume,     // "resume"
    kSeek,       // "seek N": recordings, frame N (0-based)
    kLoop,       // "loop on|off": recordings start over at the end
    kRange,      // "range MIN MAX": colour map window in metres, 0 <= MIN < MAX < 60
    kAutoRange,  // "range auto": window from the next frame
    kFilter,     // "filter NAME on [PARAM]" or "filter NAME off"
    kRecord,     // "record start|stop": recording into a file the server names
  };
  Kind kind = kPause;
  int64_t frame = 0;
  double min_m = 0.0, max_m = 0.0;
  bool on = false;
  std::string name;
  std::string param;
  bool has_param = false;
};

// Parses one text command; false with a reason in `err`.
bool parse_command(const std::string &text, Command *out, std::string *err);

// A frame as sent: one buffer that every client's sender writes from.
using FramePtr = std::shared_ptr<const std::vector<uint8_t>>;

struct ServerOptions {
  std::string bind = "127.0.0.1";  // address to listen on
  int port = 0;                    // 0: a free port
  std::string asset_dir;           // index.html, view.js, view.css
  std::string three_dir;           // the distribution's three.js folder
};

// Applies a command of the browser in control; returns "" when done or an error text.
using CommandHandler = std::function<std::string(const Command &)>;

class Server {
 public:
  Server();
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Starts listening; false with a reason in `err`.
  bool start(const ServerOptions &opts, std::string *err);
  void stop();
  int port() const;
  // The page's address, "http://HOST:PORT/".
  std::string url() const;

  void set_command_handler(CommandHandler handler);
  // Hands the newest frame to every client; a client still sending the previous one gets only
  // this one afterwards.
  void publish(FramePtr frame);
  // Sends a small JSON text event to every client (state changes such as the recording's name).
  void broadcast(const std::string &json);
  // Clients connected now (for status and tests).
  int clients() const;
  // Frames written in full to clients, and frames replaced in a slot before being sent.
  uint64_t frames_sent() const;
  uint64_t frames_skipped() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Locations of the assets: the installed share/veriviri/view beside the program, else the
// source tree the program was built from; "" when neither holds index.html.
std::string find_asset_dir();
// The three.js folder configured at build time, when it holds three.min.js; else "".
std::string find_three_dir();

}  // namespace veriviri::view
