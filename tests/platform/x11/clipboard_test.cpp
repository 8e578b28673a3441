// gtest first: Xlib's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>

#include "platform/clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/x11/xvfb.h"

namespace {

// The test's own X client: reads the CLIPBOARD the way other programs do
// (INCR included) and can own it with a text of its own.
class OtherClient {
 public:
  explicit OtherClient(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (!dpy_) return;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy_, win_, PropertyChangeMask);
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
    incr_ = XInternAtom(dpy_, "INCR", False);
    prop_ = XInternAtom(dpy_, "TEST_CLIP", False);
  }
  ~OtherClient() {
    stop_serving();
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  // The selection converted to `target`: its type and bytes (property None: nullopt).
  std::optional<std::pair<Atom, std::string>> convert(const char* target_name) {
    Atom target = XInternAtom(dpy_, target_name, False);
    XConvertSelection(dpy_, clipboard_, target, prop_, win_, CurrentTime);
    XEvent ev;
    if (!wait_event(ev, [](const XEvent& e) { return e.type == SelectionNotify; })) return std::nullopt;
    if (ev.xselection.property == None) return std::nullopt;
    // The property's own change notice came before the answer; it is no chunk.
    while (XCheckTypedWindowEvent(dpy_, win_, PropertyNotify, &ev)) {
    }
    auto [type, bytes] = take();
    if (type != incr_) return std::pair{type, bytes};
    std::string text;
    for (;;) {
      if (!wait_event(ev, [](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.state == PropertyNewValue;
          })) {
        return std::nullopt;
      }
      auto [chunk_type, chunk] = take();
      if (chunk.empty()) break;
      text += chunk;
    }
    return std::pair{utf8_, text};
  }

  std::vector<std::string> targets() {
    std::vector<std::string> names;
    auto reply = convert("TARGETS");
    if (!reply) return names;
    const Atom* atoms = reinterpret_cast<const Atom*>(reply->second.data());
    for (std::size_t i = 0; i < reply->second.size() / sizeof(Atom); ++i) {
      char* name = XGetAtomName(dpy_, atoms[i]);
      names.emplace_back(name);
      XFree(name);
    }
    return names;
  }

  // Owns the clipboard with `text` and answers UTF8_STRING requests on a thread.
  void own(std::string text) {
    text_ = std::move(text);
    XSetSelectionOwner(dpy_, clipboard_, win_, CurrentTime);
    XSync(dpy_, False);
    serving_ = true;
    server_ = std::thread([this] { serve(); });
  }

  void stop_serving() {
    serving_ = false;
    if (server_.joinable()) server_.join();
  }

 private:
  // The next event `match` accepts; gives up after a generous guard (a test
  // failure, not a hang) when none comes.
  template <class Match>
  bool wait_event(XEvent& out, Match match) {
    for (int waited_ms = 0; waited_ms < 20'000;) {
      while (XPending(dpy_) > 0) {
        XNextEvent(dpy_, &out);
        if (match(out)) return true;
      }
      pollfd pfd{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&pfd, 1, 50);
      waited_ms += 50;
    }
    ADD_FAILURE() << "no answer from the clipboard owner";
    return false;
  }

  std::pair<Atom, std::string> take() {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(dpy_, win_, prop_, 0, 1 << 24, True, AnyPropertyType, &type, &format, &items, &after,
                       &data);
    std::string bytes;
    if (data) bytes.assign(reinterpret_cast<char*>(data), items * static_cast<unsigned long>(format == 32 ? sizeof(long) : format / 8));
    if (data) XFree(data);
    return {type, bytes};
  }

  void serve() {
    while (serving_) {
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type != SelectionRequest) continue;
        auto& req = ev.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        reply.property = None;
        if (req.target == utf8_) {
          XChangeProperty(dpy_, req.requestor, req.property, utf8_, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
          reply.property = req.property;
        }
        XSendEvent(dpy_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(dpy_);
      }
      pollfd pfd{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&pfd, 1, 20);
    }
  }

  Display* dpy_;
  Window win_ = 0;
  Atom clipboard_ = 0, utf8_ = 0, incr_ = 0, prop_ = 0;
  std::string text_;
  std::atomic<bool> serving_{false};
  std::thread server_;
};

class XClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.ok());
    ASSERT_TRUE(other.ok());
    auto opened = lw::platform::open_clipboard(xvfb.display());
    ASSERT_TRUE(opened.ok()) << opened.error();
    clipboard = std::move(opened).value();
  }

  lw::test::Xvfb xvfb{320, 240};
  OtherClient other{xvfb.display()};
  std::unique_ptr<lw::platform::Clipboard> clipboard;
};

TEST_F(XClipboardTest, AnEmptyClipboardReadsAsAFailure) { EXPECT_FALSE(clipboard->read_text().ok()); }

TEST_F(XClipboardTest, OtherProgramsReadWhatWeWrite) {
  const std::string text = "Grüße \"quoted\" 😀\nline two";
  ASSERT_TRUE(clipboard->write_text(text).ok());
  auto reply = other.convert("UTF8_STRING");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->second, text);
  auto targets = other.targets();
  EXPECT_NE(std::find(targets.begin(), targets.end(), "UTF8_STRING"), targets.end());
  EXPECT_NE(std::find(targets.begin(), targets.end(), "TARGETS"), targets.end());
  EXPECT_FALSE(other.convert("image/png").has_value());  // refused, not faked
  auto own = clipboard->read_text();  // our own text, without a round trip to ourselves
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(*own, text);
}

TEST_F(XClipboardTest, LargeTextsTravelInChunks) {
  std::string big;
  for (int i = 0; big.size() < 1'100'000; ++i) big += "line " + std::to_string(i) + " ünïcødé\n";
  ASSERT_TRUE(clipboard->write_text(big).ok());
  auto reply = other.convert("UTF8_STRING");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->second.size(), big.size());
  EXPECT_TRUE(reply->second == big);

  // And read in chunks by a second clipboard of ours.
  auto second = lw::platform::open_clipboard(xvfb.display());
  ASSERT_TRUE(second.ok());
  auto read = (*second)->read_text();
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_TRUE(*read == big);
}

TEST_F(XClipboardTest, ReadsWhatAnotherProgramCopied) {
  ASSERT_TRUE(clipboard->write_text("ours").ok());
  other.own("copied elsewhere – ✓");  // we lose the selection
  auto read = clipboard->read_text();
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, "copied elsewhere – ✓");
}

}  // namespace
