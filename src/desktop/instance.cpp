#include "desktop/instance.h"

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>


namespace lw::desktop {

namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
constexpr std::size_t kMaxLine = 1024;

class Listener final : public InstanceListener {
 public:
  Listener(std::filesystem::path path, InstanceRequestHandler handler)
      : path_(std::move(path)), handler_(std::move(handler)), acceptor_(io_) {}

  Result<void> start() {
    std::error_code removed;
    std::filesystem::remove(path_, removed);
    boost::system::error_code ec;
    acceptor_.open(local(), ec);
    if (!ec) acceptor_.bind(local::endpoint(path_.string()), ec);
    if (!ec) acceptor_.listen(4, ec);
    if (ec) return fail("cannot listen on " + path_.string() + ": " + ec.message());
    accept();
    thread_ = std::thread([this] { io_.run(); });
    return {};
  }

  ~Listener() override {
    io_.stop();
    if (thread_.joinable()) thread_.join();
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, local::socket socket) {
      if (ec) return;
      serve(std::make_shared<local::socket>(std::move(socket)));
      accept();
    });
  }

  void serve(std::shared_ptr<local::socket> socket) {
    auto buffer = std::make_shared<asio::streambuf>(kMaxLine);
    asio::async_read_until(*socket, *buffer, '\n', [this, socket, buffer](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      std::string line(asio::buffers_begin(buffer->data()), asio::buffers_begin(buffer->data()) + static_cast<long>(n) - 1);
      auto handled = handler_(line);
      // Written before the handler's thread lets go, so a quit still answers.
      const std::string answer = handled ? "ok\n" : "error: " + handled.error() + "\n";
      boost::system::error_code write_error;
      asio::write(*socket, asio::buffer(answer), write_error);
    });
  }

  std::filesystem::path path_;
  InstanceRequestHandler handler_;
  asio::io_context io_;
  local::acceptor acceptor_;
  std::thread thread_;
};

}  // namespace

Result<InstanceClaim> claim_instance(const std::filesystem::path& dir) {
  LW_TRY_ASSIGN(auto taken, platform::FileLock::try_take(dir / kLockFileName));
  InstanceClaim claim;
  if (taken) claim.lock.emplace(std::move(*taken));
  return claim;
}

Result<std::unique_ptr<InstanceListener>> listen_for_instances(const std::filesystem::path& dir,
                                                              InstanceRequestHandler handler) {
  auto listener = std::make_unique<Listener>(dir / kSocketFileName, std::move(handler));
  LW_TRY(listener->start());
  return std::unique_ptr<InstanceListener>(std::move(listener));
}

Result<void> send_instance_request(const std::filesystem::path& dir, const std::string& line) {
  asio::io_context io;
  local::socket socket(io);
  boost::system::error_code ec;
  socket.connect(local::endpoint((dir / kSocketFileName).string()), ec);
  if (ec) return fail("cannot reach the running instance: " + ec.message());
  asio::write(socket, asio::buffer(line + "\n"), ec);
  if (ec) return fail("cannot reach the running instance: " + ec.message());
  asio::streambuf buffer(kMaxLine);
  std::size_t n = asio::read_until(socket, buffer, '\n', ec);
  if (ec) return fail("the running instance did not answer: " + ec.message());
  std::string answer(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + static_cast<long>(n) - 1);
  if (answer == "ok") return {};
  if (answer.starts_with("error: ")) return fail(answer.substr(7));
  return fail(answer);
}

}  // namespace lw::desktop
