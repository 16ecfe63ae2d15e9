#pragma once
// The realtime transcription service's peer: a WebSocket server on 127.0.0.1,
// plain or TLS with a CA made at test time. It checks the opening request's
// Authorization header, decodes every audio append (base64 of PCM16), records
// everything it receives in order, and answers from a script: messages, a close
// frame, the connection ended or reset, or silence.
//
// Beast lives in realtime_server.cpp only; this header is plain.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tavrine::peers {

// One thing the peer does on a connection; a connection runs its actions in order.
struct RtAction {
  enum class Kind {
    Text,    // a text frame holding `data`
    Binary,  // a binary frame holding `data`
    Ping,
    Close,   // a close frame (1000); the peer then reads until the answer
    End,     // the TCP connection ends, no close frame (FIN)
    Reset,   // the TCP connection is reset (RST)
    Sleep,   // waits `delay` before the next action
  };
  Kind kind = Kind::Text;
  std::string data;
  std::chrono::milliseconds delay{0};
  size_t times = 1;  // text and binary frames: sent this many times over

  static RtAction text(std::string payload);
  static RtAction binary(std::string payload);
  static RtAction ping();
  static RtAction close();
  static RtAction end();
  static RtAction reset();
  static RtAction sleep(std::chrono::milliseconds d);
  // The service's own messages.
  static RtAction delta(const std::string& text);
  static RtAction completed(const std::string& transcript);
  static RtAction error(const std::string& error_json);  // {"error":…,"type":"error"}
  static RtAction repeated(RtAction frame, size_t times);
};

// How the peer treats the connections it accepts from now on.
struct RtScript {
  // The opening request must carry "Authorization: Bearer {secret}"; any other
  // value (or none) gets 401 and no upgrade.
  std::string secret = "rt-secret";
  std::vector<RtAction> on_open;     // right after the upgrade
  size_t after_appends = 1;          // when this many appends have arrived...
  std::vector<RtAction> on_appends;  // ...these run, once
  std::vector<RtAction> on_commit;   // when a commit arrives, each time
  // Nothing is read for this long after the upgrade (the client's writes back up).
  std::chrono::milliseconds hold_reads{0};
  // After the first commit no frame is read any more: the bytes below the
  // WebSocket layer are kept in `swallowed` until the client lets the
  // connection go, so a close frame from the client is never answered.
  bool swallow_after_commit = false;
};

// What arrived on a connection, in order.
struct RtReceived {
  enum class Kind {
    Append,     // {"audio":…,"type":"input_audio_buffer.append"} with valid base64
    Commit,     // "type" is "input_audio_buffer.commit"
    OtherText,  // any other text frame
    Binary,
    Close,      // a close frame the client started (answers to the peer's own are not listed)
    End,        // the connection is gone; always the last entry
  };
  Kind kind = Kind::OtherText;
  std::string text;    // text frames as received; a close frame's status code, if it has one
  size_t samples = 0;  // appends: PCM16 samples carried
};

struct RtConnection {
  std::string target;                                       // of the opening request
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  bool upgraded = false;
  bool ended = false;
  std::vector<RtReceived> received;
  std::string pcm;  // every append's audio, decoded and joined
  std::string swallowed;  // with swallow_after_commit: what came after the commit, raw
  size_t unread_while_held = 0;  // with hold_reads: the most bytes seen waiting unread

  size_t count(RtReceived::Kind kind) const;
  // The kinds of `received`, for comparing whole sequences.
  std::vector<RtReceived::Kind> kinds() const;
  // The first header of that name (case-insensitive), or nullptr.
  const std::string* header(const std::string& name) const;
};

class RealtimeServer {
 public:
  enum class Transport { Plain, Tls };

  // The TLS variant writes its CA certificate to dir/realtime-ca.pem.
  RealtimeServer(Transport transport, const std::filesystem::path& dir);
  // Closes every connection, stops and joins its thread.
  ~RealtimeServer();
  RealtimeServer(const RealtimeServer&) = delete;
  RealtimeServer& operator=(const RealtimeServer&) = delete;

  // "ws://127.0.0.1:{port}" or "wss://127.0.0.1:{port}"
  std::string base() const;
  int port() const { return port_; }
  // Empty for the plain variant.
  const std::filesystem::path& ca_file() const { return ca_file_; }

  void script(RtScript script);
  // Runs these actions on the newest connection, after what it has queued.
  void act(std::vector<RtAction> actions);

  size_t connections() const;
  // A copy of connection i as recorded so far (an empty record when there is none).
  RtConnection connection(size_t i = 0) const;
  // Waits until connection i exists and `done` holds for it; false on time-out.
  bool wait_for(const std::function<bool(const RtConnection&)>& done,
                std::chrono::milliseconds limit, size_t i = 0) const;

  struct Impl;

 private:
  friend struct Impl;
  void update(size_t i, const std::function<void(RtConnection&)>& change);
  size_t add_connection();

  std::filesystem::path ca_file_;
  int port_ = 0;
  std::unique_ptr<Impl> impl_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RtConnection> records_;
  RtScript script_;
};

}  // namespace tavrine::peers
