/*
 * ScriptedServer runs an httplib server on a background thread, bound to any free port on
 * 127.0.0.1. Each GET is logged with its path and headers, then passed to the handler the test
 * last set with on_get, or answered with 404 if none is set. The answer_* helpers fill in a
 * Response with content providers that imitate server behaviour: a normal body, a chunked body, a
 * connection dropped early, a body that stalls, and an endless stream. The constructor returns
 * only once the listen loop is running, and the destructor stops the server and joins the thread.
 */
#include "support/engine_http.h"

#include <chrono>
#include <stdexcept>

namespace launcher_test {

ScriptedServer::ScriptedServer() {
  // The ".*" pattern sends every GET path to this single lambda.
  server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      std::string path = req.path;
      // The query is rebuilt from the parsed parameters in their map order. It is not the raw
      // request text.
      if (!req.params.empty()) {
        std::string query;
        for (const auto& [k, v] : req.params)
          query += (query.empty() ? "?" : "&") + k + "=" + v;
        path += query;
      }
      seen_.push_back({path, req.headers});
      // The handler is copied and then run outside the lock. A handler that blocks, as
      // answer_stalled does, therefore does not hold up recording or on_get.
      handler = handler_;
    }
    if (handler)
      handler(req, res);
    else
      answer(res, "no handler", 404);
  });
  // Port 0 is never requested directly: httplib picks a free port and returns it, or a value below
  // 1 on failure.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0)
    throw std::runtime_error("cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // A stop() that comes before the loop runs would be lost and the join would never return.
  while (!server_.is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ScriptedServer::~ScriptedServer() {
  // stop() ends the listen loop so that join() can return.
  server_.stop();
  thread_.join();
}

void ScriptedServer::on_get(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<ScriptedServer::Seen> ScriptedServer::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::string ScriptedServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void answer(httplib::Response& res, const std::string& body, int status) {
  res.status = status;
  res.set_content(body, "application/octet-stream");
}

void answer_chunked(httplib::Response& res, std::string body, std::size_t chunk) {
  res.status = 200;
  res.set_chunked_content_provider(
      "application/octet-stream",
      [body = std::move(body), chunk](std::size_t offset, httplib::DataSink& sink) {
        // Example: a 10-byte body with chunk 4 is written as 4, 4 and 2 bytes. At offset 8, 8+4 >=
        // 10 calls done(). An empty body is finished on the first call.
        if (offset < body.size())
          sink.write(body.data() + offset, std::min(chunk, body.size() - offset));
        if (offset + chunk >= body.size())
          sink.done();
        return true;
      });
}

void answer_cut(httplib::Response& res, std::string body, std::size_t declared, std::size_t sent) {
  res.status = 200;
  res.set_content_provider(
      declared, "application/octet-stream",
      [body = std::move(body), sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        // Example: with declared 100 and sent 40, the first call writes 40 bytes. The next call,
        // at offset 40, returns false and the client is still missing 60 bytes.
        if (offset < sent)
          sink.write(body.data() + offset, sent - offset);
        // Returning false drops the connection with the body unfinished.
        return offset >= sent ? false : true;
      });
}

void answer_stalled(httplib::Response& res, std::string body, std::size_t sent,
                    std::shared_ptr<std::atomic<bool>> release) {
  res.status = 200;
  const std::size_t declared = body.size();
  res.set_content_provider(declared, "application/octet-stream",
                           [body = std::move(body), sent, release](std::size_t offset, std::size_t,
                                                                   httplib::DataSink& sink) {
                             // Returns whether the write worked, so a client that is gone ends the
                             // provider here.
                             if (offset < sent)
                               return sink.write(body.data() + offset, sent - offset);
                             // Waits on the test, not on a clock: the release comes when the test
                             // ends.
                             while (!release->load())
                               std::this_thread::sleep_for(std::chrono::milliseconds(5));
                             // After the release the connection is dropped, short of its declared
                             // length.
                             return false;
                           });
}

void answer_endless(httplib::Response& res, std::uint64_t safety_stop) {
  res.status = 200;
  res.set_chunked_content_provider(
      "application/octet-stream", [safety_stop](std::size_t offset, httplib::DataSink& sink) {
        // The static 256 KiB block of zeros is shared by every call and every response.
        static const std::string piece(256 * 1024, '\0');
        // Ends the stream when the reader's write fails, or after about safety_stop bytes (4 GiB
        // by default).
        return offset < safety_stop && sink.write(piece.data(), piece.size());
      });
}

}  // namespace launcher_test
