// The input handler on a real X desktop: pointer, clipboard both ways.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <memory>
#include <thread>

#include "core/clock.h"
#include "protocol/codec.h"
#include "screen/input_backends.h"
#include "screen/input_handler.h"
#include "support/wait_for.h"
#include "support/x11/xvfb.h"

namespace lw::screen {
namespace {

namespace vi = protocol::viewer_input;
using namespace std::chrono_literals;

TEST(InputOnTheDesktop, PlacesThePointerAndCarriesTheClipboard) {
  test::Xvfb xvfb(800, 600);
  ASSERT_TRUE(xvfb.ok());
  ManualClock clock;
  auto geometry = std::make_shared<MonitorGeometry>();
  geometry->set_origin({100, 50});
  geometry->set_frame_size({320, 240});
  geometry->set_scale(0.5f);
  auto sids = std::make_shared<ActiveSids>();
  sids->insert(5);
  auto [out_tx, out_rx] = lw::channel<OutgoingItem>();
  auto backends = open_input_backends(xvfb.display());
  ASSERT_TRUE(backends.injector && backends.clipboard);
  InputHandler handler(std::move(backends), geometry, out_tx, sids, clock);

  handler.apply(input_command::Input{5, vi::MouseMove{20, 31}, {}});
  std::unique_ptr<Display, int (*)(Display*)> dpy(XOpenDisplay(xvfb.display().c_str()), XCloseDisplay);
  ASSERT_NE(dpy, nullptr);
  Window root, child;
  int x = -1, y = -1, wx, wy;
  unsigned mask;
  XQueryPointer(dpy.get(), DefaultRootWindow(dpy.get()), &root, &child, &x, &y, &wx, &wy, &mask);
  EXPECT_EQ(x, 140);
  EXPECT_EQ(y, 112);  // 31 / 0.5 = 62

  // Another program of the desktop sees the viewer's text…
  auto other = platform::open_clipboard(xvfb.display());
  ASSERT_TRUE(other.ok());
  handler.apply(input_command::Input{5, vi::Clipboard{"from the viewer"}, {}});
  // The handler hands the text to its clipboard thread and waits only a few
  // milliseconds for it: the text is there once that thread owns the clipboard.
  const Atom clipboard = XInternAtom(dpy.get(), "CLIPBOARD", False);
  ASSERT_TRUE(test::wait_for([&] { return XGetSelectionOwner(dpy.get(), clipboard) != None; }, 20s))
      << "the handler never took the clipboard";
  auto seen = (*other)->read_text();
  ASSERT_TRUE(seen.ok()) << seen.error();
  EXPECT_EQ(*seen, "from the viewer");

  // … and what it copies goes to the viewer.
  ASSERT_TRUE((*other)->write_text("copied on the host").ok());
  // The read is answered on the clipboard's own thread: a slow answer is
  // taken up at a later poll, however long the desktop takes to give it.
  std::optional<OutgoingItem> item;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!item && std::chrono::steady_clock::now() < deadline) {
    clock.advance(kClipboardPollInterval + std::chrono::milliseconds(1));
    handler.poll_clipboard_if_due();
    item = out_rx.try_recv();
    if (!item) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->sid, 5u);
  EXPECT_EQ(item->event, protocol::HostEvent(protocol::host_event::Clipboard{"copied on the host"}));
}

}  // namespace
}  // namespace lw::screen
