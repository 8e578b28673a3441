// The X CLIPBOARD selection, served from a connection and thread of its own:
// while we own it we answer TARGETS, TIMESTAMP and UTF8_STRING requests (large
// texts in INCR chunks); reading converts the owner's text to UTF8_STRING.
#include "platform/clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/utf8.h"
#include "platform/linux/x11/x_display.h"
#include "platform/thread_name.h"

namespace lw::platform {

namespace {

using x11::ErrorTrap;
using x11::XDisplay;
using Deadline = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;

// Texts larger than this are refused when read (the host never sends them on).
constexpr std::size_t kMaxReadBytes = 16u * 1024 * 1024;
// How long the owner gets to answer a conversion, and each INCR chunk.
constexpr milliseconds kOwnerAnswerWait{1000};
// Upper bound on one whole read, INCR chunks included. Each single wait is cut to whatever of this
// remains.
constexpr milliseconds kWholeReadWait{4000};
// How long callers wait for the clipboard thread.
constexpr milliseconds kCallerWait{5000};
// An INCR transfer that makes no progress for this long is dropped.
constexpr milliseconds kTransferIdle{5000};

// Frees the buffer XGetWindowProperty hands back; a null pointer is skipped.
struct XFreeDeleter {
  void operator()(unsigned char* p) const {
    if (p) XFree(p);
  }
};

// One caller's job for the clipboard thread: a write carrying `text`, or a read. A write is
// answered with an empty string on success.
struct Request {
  bool write = false;
  std::string text;
  std::promise<Result<std::string>> reply;
};

// One large text being handed to a requestor in INCR chunks.
struct Transfer {
  Window requestor = None;
  Atom property = None;
  // Shared with owned_, so the text stays alive and unchanged even if ownership is lost or
  // replaced mid-transfer.
  std::shared_ptr<const std::string> data;
  // Bytes already sent; equals data->size() once the last non-empty chunk is out.
  std::size_t offset = 0;
  // Pushed forward on every chunk; expire_transfers drops the transfer once this passes.
  Deadline idle_until;
};

// Calls from any thread are queued as Requests under mu_ and the clipboard thread is woken through
// the pipe. While that thread runs, it alone uses the X connection. It answers other clients'
// selection requests between and during its own reads and writes.
class XClipboard final : public Clipboard {
 public:
  // `wake` is a non-blocking pipe whose ends the object takes over.
  XClipboard(std::unique_ptr<XDisplay> display, const int (&wake)[2])
      : display_(std::move(display)), dpy_(display_->get()), wake_{wake[0], wake[1]} {
    // An unmapped 1x1 window that serves both as selection owner and as requestor of conversions.
    // PropertyChangeMask lets it see the clock property and the incoming property change.
    Window root = DefaultRootWindow(dpy_);
    win_ = XCreateSimpleWindow(dpy_, root, 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy_, win_, PropertyChangeMask);
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
    targets_ = XInternAtom(dpy_, "TARGETS", False);
    timestamp_ = XInternAtom(dpy_, "TIMESTAMP", False);
    incr_ = XInternAtom(dpy_, "INCR", False);
    incoming_ = XInternAtom(dpy_, "LW_CLIPBOARD_IN", False);
    clock_prop_ = XInternAtom(dpy_, "LW_CLIPBOARD_TIME", False);
    // Request sizes count 4-byte units, and 1024 bytes are left for the request's own header. For
    // example, 65535 units gives 262140 - 1024 = 261116 bytes per chunk, which lies inside the
    // 4096..262144 clamp.
    long max_units = XExtendedMaxRequestSize(dpy_);
    if (max_units == 0) max_units = XMaxRequestSize(dpy_);
    chunk_ = std::clamp<std::size_t>(static_cast<std::size_t>(max_units) * 4 - 1024, 4096, 256 * 1024);
    // Sends the window creation and event selection before the thread starts waiting on the
    // connection.
    XFlush(dpy_);
  }

  // Starts the thread that serves the selection.
  Result<void> start() {
    // std::thread reports a failure to create the thread by throwing std::system_error, so it
    // becomes an error result here.
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return fail(std::string("cannot start the clipboard thread: ") + e.what());
    }
    return {};
  }

  // Order matters: stopping_ is set under the lock, then the wake-up byte makes poll return so
  // run() sees it, then the join. After the join no other thread uses the connection. The window
  // is destroyed only while the connection still works.
  ~XClipboard() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    if (!display_->lost()) XDestroyWindow(dpy_, win_);
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

  Result<std::string> read_text() override { return call(false, {}); }

  // The empty string that serve() answers a successful write with is dropped here.
  Result<void> write_text(std::string text) override {
    auto r = call(true, std::move(text));
    if (!r) return std::move(r).take_error();
    return {};
  }

 private:
  // thread_ is not joinable when start() never ran or failed. dead_ is set once run() has
  // returned, and a request queued after that would never be answered, so it is refused under the
  // same lock. A caller gives up after kCallerWait even if the thread answers later.
  Result<std::string> call(bool write, std::string text) {
    if (!thread_.joinable()) return fail("the clipboard is not available");
    Request request{write, std::move(text), {}};
    auto reply = request.reply.get_future();
    {
      std::lock_guard lock(mu_);
      if (stopping_ || dead_) return fail("the clipboard is not available");
      requests_.push_back(std::move(request));
    }
    wake();
    if (reply.wait_for(kCallerWait) != std::future_status::ready) return fail("the clipboard did not answer");
    return reply.get();
  }

  // Writes one byte to the non-blocking write end; this never blocks the caller.
  void wake() {
    if (wake_[1] >= 0) {
      char byte = 1;
      // A full pipe already holds a wake-up, so a failed write loses nothing.
      if (::write(wake_[1], &byte, 1) < 0) return;
    }
  }

  // Each pass first handles pending X events, so other clients' requests are answered, then swaps
  // out the whole queue and serves it outside the lock so callers can keep queueing. XPending is
  // checked after XFlush because flushing can read events into Xlib's queue, where poll would not
  // see them. With transfers open, poll wakes every second so idle ones expire.
  void run() {
    set_current_thread_name("lw-clipboard");
    for (;;) {
      drain_events();
      std::deque<Request> batch;
      {
        std::lock_guard lock(mu_);
        if (stopping_ || display_->lost()) break;
        batch.swap(requests_);
      }
      for (auto& request : batch) serve(request);
      if (!batch.empty()) continue;
      expire_transfers();
      XFlush(dpy_);
      if (XPending(dpy_) > 0) continue;
      wait_readable(transfers_.empty() ? -1 : 1000);
    }
    // On exit every request still queued is failed, so no caller waits out the full kCallerWait.
    std::lock_guard lock(mu_);
    dead_ = true;
    for (auto& request : requests_) request.reply.set_value(fail("the clipboard is not available"));
    requests_.clear();
  }

  // Waits for X traffic or a wake-up; true when X has something to read.
  bool wait_readable(int timeout_ms) {
    // Watches the X socket and the pipe's read end together, so either X traffic or a caller's
    // wake-up ends the wait.
    pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, timeout_ms);
    if (r > 0 && (fds[1].revents & POLLIN)) {
      char buf[64];
      // Reads until the non-blocking pipe is empty, so several wake-ups collapse into one.
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    return r > 0 && (fds[0].revents & POLLIN);
  }

  // Stops once the connection is lost, since reading events from a dead display is pointless.
  void drain_events() {
    while (!display_->lost() && XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      handle(ev);
    }
  }

  // Waits for the first event that `match` accepts, handling all others meanwhile.
  std::optional<XEvent> wait_event(const std::function<bool(const XEvent&)>& match, Deadline deadline) {
    // Events that do not match still go through handle(), so SelectionRequests and INCR steps keep
    // being served during a read or ownership claim.
    for (;;) {
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (match(ev)) return ev;
        handle(ev);
      }
      if (display_->lost()) return std::nullopt;
      auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      XFlush(dpy_);
      if (XPending(dpy_) > 0) continue;
      // The remaining time is truncated to whole milliseconds, and 1 ms is added so poll does not
      // return just short of the deadline (999.6 ms left gives 999 + 1).
      wait_readable(static_cast<int>(left.count()) + 1);
    }
  }

  void serve(Request& request) {
    if (request.write) {
      auto r = take_ownership(std::move(request.text));
      request.reply.set_value(r ? Result<std::string>(std::string()) : Result<std::string>(std::move(r).take_error()));
    } else {
      request.reply.set_value(read_selection());
    }
  }

  // SelectionClear means another client now owns CLIPBOARD, so later reads go to it. INCR
  // transfers already under way keep their own copy of the text.
  void handle(const XEvent& ev) {
    switch (ev.type) {
      case SelectionRequest:
        answer(ev.xselectionrequest);
        break;
      case SelectionClear:
        if (ev.xselectionclear.selection == clipboard_) owned_.reset();
        break;
      case PropertyNotify:
        if (ev.xproperty.state == PropertyDelete) continue_transfer(ev.xproperty.window, ev.xproperty.atom);
        break;
      default:
        break;
    }
  }

  // A server timestamp for the ownership claim: a zero-length append to our own
  // window's property comes back as a PropertyNotify carrying the time.
  std::optional<Time> server_time() {
    // A zero-length append changes nothing, but the server still reports a PropertyNotify, and
    // that event carries the server's time.
    XChangeProperty(dpy_, win_, clock_prop_, XA_STRING, 8, PropModeAppend, nullptr, 0);
    auto ev = wait_event(
        [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == win_ && e.xproperty.atom == clock_prop_;
        },
        std::chrono::steady_clock::now() + kOwnerAnswerWait);
    if (!ev) return std::nullopt;
    return ev->xproperty.time;
  }

  Result<void> take_ownership(std::string text) {
    // Claiming with a real server time rather than CurrentTime lets answer() refuse requests older
    // than the claim.
    auto time = server_time();
    if (!time) return fail("the X server did not answer");
    XSetSelectionOwner(dpy_, clipboard_, win_, *time);
    // XSetSelectionOwner reports no failure, so ownership is read back to confirm the claim.
    if (XGetSelectionOwner(dpy_, clipboard_) != win_) return fail("could not take the clipboard");
    owned_ = std::make_shared<const std::string>(std::move(text));
    owned_since_ = *time;
    return {};
  }

  // The reply starts with property None, which tells the requestor the conversion was refused.
  // Only the branches below fill it in.
  void answer(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = dpy_;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = None;
    // Very old clients name no property: the target's name is used then.
    Atom property = req.property == None ? req.target : req.property;
    // Requests stamped before our claim (req.time < owned_since_) belong to an earlier owner and
    // are refused.
    bool ours = req.selection == clipboard_ && req.owner == win_ && owned_ &&
                (req.time == CurrentTime || req.time >= owned_since_);

    // If the requestor window is already gone, the resulting X errors are caught here instead of
    // reaching the default handler.
    ErrorTrap trap(dpy_);  // the requestor may be gone already
    if (ours && req.target == targets_) {
      // Format-32 property data is passed to Xlib as an array of long, whatever long's size is.
      long atoms[3] = {static_cast<long>(targets_), static_cast<long>(timestamp_), static_cast<long>(utf8_)};
      XChangeProperty(dpy_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(atoms), 3);
      reply.property = property;
    } else if (ours && req.target == timestamp_) {
      long time = static_cast<long>(owned_since_);
      XChangeProperty(dpy_, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&time), 1);
      reply.property = property;
    } else if (ours && req.target == utf8_) {
      // A text up to chunk_ bytes goes out in one property; anything larger switches to INCR.
      if (owned_->size() <= chunk_) {
        XChangeProperty(dpy_, req.requestor, property, utf8_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(owned_->data()), static_cast<int>(owned_->size()));
      } else {
        // Announce the size; the chunks follow each time the requestor deletes the property.
        XSelectInput(dpy_, req.requestor, PropertyChangeMask);
        long size = static_cast<long>(owned_->size());
        XChangeProperty(dpy_, req.requestor, property, incr_, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&size), 1);
        transfers_.push_back({req.requestor, property, owned_, 0, idle_deadline()});
      }
      reply.property = property;
    }
    // With NoEventMask the event goes to the client that created the requestor window.
    XSendEvent(dpy_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    (void)trap.check("clipboard answer");
  }

  static Deadline idle_deadline() { return std::chrono::steady_clock::now() + kTransferIdle; }

  // Only deletions on a (window, property) pair with a live transfer count. For a 600000-byte text
  // with 261116-byte chunks, the sends are 261116, 261116, 77768 and then 0 bytes.
  void continue_transfer(Window window, Atom property) {
    auto it = std::find_if(transfers_.begin(), transfers_.end(),
                           [&](const Transfer& t) { return t.requestor == window && t.property == property; });
    if (it == transfers_.end()) return;
    std::size_t n = std::min(chunk_, it->data->size() - it->offset);
    ErrorTrap trap(dpy_);
    // The last chunk is empty: it tells the requestor the text is complete.
    XChangeProperty(dpy_, window, property, utf8_, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data->data() + it->offset), static_cast<int>(n));
    it->offset += n;
    it->idle_until = idle_deadline();
    if (n == 0) {
      transfers_.erase(it);
      bool more_for_window = std::any_of(transfers_.begin(), transfers_.end(),
                                         [&](const Transfer& t) { return t.requestor == window; });
      if (!more_for_window) XSelectInput(dpy_, window, NoEventMask);
    }
    // If any X error occurs, all transfers to that window are dropped, since the requestor is
    // presumably gone.
    if (!trap.check("clipboard transfer")) std::erase_if(transfers_, [&](const Transfer& t) { return t.requestor == window; });
  }

  // Drops transfers whose requestor made no progress before idle_until.
  void expire_transfers() {
    auto now = std::chrono::steady_clock::now();
    std::erase_if(transfers_, [&](const Transfer& t) { return t.idle_until < now; });
  }

  struct Property {
    Atom type = None;
    int format = 0;
    std::string bytes;
  };

  // Reads and deletes our incoming property.
  Result<Property> take_property() {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* raw = nullptr;
    int status = XGetWindowProperty(dpy_, win_, incoming_, 0, static_cast<long>(kMaxReadBytes / 4 + 1), True,
                                    AnyPropertyType, &type, &format, &items, &after, &raw);
    std::unique_ptr<unsigned char, XFreeDeleter> data(raw);
    if (status != Success) return fail("the clipboard text could not be read");
    if (after > 0) return fail("the clipboard text is too large");
    Property p{type, format, {}};
    if (format == 8 && raw) p.bytes.assign(reinterpret_cast<const char*>(raw), items);
    // For format 32 only the first item is kept, as decimal text, which is enough for the INCR
    // size announcement. Format 16 leaves bytes empty.
    if (format == 32 && raw && items > 0) p.bytes = std::to_string(reinterpret_cast<const long*>(raw)[0]);
    return p;
  }

  Result<std::string> read_selection() {
    // While we own the clipboard, our own text is returned without a round trip to the server.
    if (owned_) return *owned_;
    if (XGetSelectionOwner(dpy_, clipboard_) == None) return fail("the clipboard is empty");
    auto read_deadline = std::chrono::steady_clock::now() + kWholeReadWait;
    // Each wait is the shorter of kOwnerAnswerWait and what is left of kWholeReadWait. For
    // example, 3.5 s into a read, only 0.5 s is left.
    auto answer_deadline = [&] { return std::min(read_deadline, std::chrono::steady_clock::now() + kOwnerAnswerWait); };

    // The property is cleared first so that a value left over from an earlier read cannot be taken
    // for this answer.
    XDeleteProperty(dpy_, win_, incoming_);
    XConvertSelection(dpy_, clipboard_, utf8_, incoming_, win_, CurrentTime);
    auto notify = wait_event(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == win_ && e.xselection.selection == clipboard_;
        },
        answer_deadline());
    if (!notify) return fail("the clipboard owner did not answer");
    if (notify->xselection.property == None) return fail("the clipboard holds no text");

    LW_TRY_ASSIGN(Property first, take_property());
    if (first.type != incr_) {
      // The property type is not checked here; any 8-bit data other than INCR is accepted and
      // sanitized.
      if (first.format != 8) return fail("the clipboard holds no text");
      return utf8::sanitize(first.bytes);
    }
    // INCR: each deletion of the property asks for the next chunk; an empty one ends.
    std::string text;
    for (;;) {
      auto chunk_ready = wait_event(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == win_ && e.xproperty.atom == incoming_ &&
                   e.xproperty.state == PropertyNewValue;
          },
          answer_deadline());
      if (!chunk_ready) return fail("the clipboard owner stopped sending");
      LW_TRY_ASSIGN(Property chunk, take_property());
      // An empty chunk ends the transfer. take_property has already deleted it, which tells the
      // owner the transfer is done.
      if (chunk.bytes.empty()) break;
      // The limit is checked before appending, so the text never grows past kMaxReadBytes.
      if (text.size() + chunk.bytes.size() > kMaxReadBytes) return fail("the clipboard text is too large");
      text += chunk.bytes;
    }
    return utf8::sanitize(text);
  }

  std::unique_ptr<XDisplay> display_;
  Display* dpy_;
  Window win_ = None;
  Atom clipboard_ = None, utf8_ = None, targets_ = None, timestamp_ = None, incr_ = None;
  Atom incoming_ = None, clock_prop_ = None;
  // Replaced in the constructor by a size derived from the server's request limit.
  std::size_t chunk_ = 256 * 1024;

  // Owned by the clipboard thread.
  std::shared_ptr<const std::string> owned_;
  // The server time of our current claim; answer() also reports it for TIMESTAMP.
  Time owned_since_ = CurrentTime;
  std::vector<Transfer> transfers_;

  // Guards requests_, stopping_ and dead_, the only state shared with callers.
  std::mutex mu_;
  std::deque<Request> requests_;
  bool stopping_ = false;
  bool dead_ = false;
  // [0] is the read end the clipboard thread polls; [1] is the write end wake() uses.
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<Clipboard>> open_clipboard(const std::string& display) {
  LW_TRY_ASSIGN(auto connection, XDisplay::open(display));
  // Without its wake-up pipe the clipboard thread could never be told to stop.
  int wake[2] = {-1, -1};
  // O_NONBLOCK keeps wake() from blocking and ends the drain loop in wait_readable when the pipe
  // is empty.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return fail(std::string("cannot create the clipboard's wake-up pipe: ") + std::strerror(errno));
  }
  auto clipboard = std::unique_ptr<XClipboard>(new XClipboard(std::move(connection), wake));
  // If start fails, the clipboard is destroyed here; its thread was never started, so the
  // destructor skips the join.
  LW_TRY(clipboard->start());
  return std::unique_ptr<Clipboard>(std::move(clipboard));
}

}  // namespace lw::platform
