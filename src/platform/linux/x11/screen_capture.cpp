// Monitors from XRandR, pictures from the root window through MIT-SHM (plain
// XGetImage where shared memory with the server is not possible). Where the
// server has the DAMAGE extension, a capture brings a picture handed back by
// the caller up to date by grabbing only what was drawn since it was made
// (nothing at all on a still screen); a whole grab every few seconds makes up
// for any damage missed. The same damage tells a waiting caller that something
// was drawn.
#include "platform/screen_capture.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/linux/x11/edid.h"
#include "platform/linux/x11/x_display.h"

namespace lw::platform {

namespace {

using x11::ErrorTrap;
using x11::XDisplay;

struct XFreeDeleter {
  void operator()(void* p) const {
    if (p) XFree(p);
  }
};

std::string atom_name(Display* dpy, Atom atom) {
  if (atom == None) return {};
  std::unique_ptr<char, XFreeDeleter> name(XGetAtomName(dpy, atom));
  return name ? std::string(name.get()) : std::string();
}

std::string output_edid_name(Display* dpy, RROutput output) {
  Atom edid_atom = XInternAtom(dpy, RR_PROPERTY_RANDR_EDID, True);
  if (edid_atom == None) return {};
  unsigned char* data = nullptr;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  int status = XRRGetOutputProperty(dpy, output, edid_atom, 0, 256, False, False, AnyPropertyType,
                                    &type, &format, &count, &after, &data);
  std::unique_ptr<unsigned char, XFreeDeleter> owned(data);
  if (status != Success || data == nullptr || format != 8) return {};
  return x11::edid_monitor_name(std::span<const std::uint8_t>(data, count));
}

// Where a pixel's colour bytes sit in a 32-bit image.
struct PixelLayout {
  int red_shift = 16;
  int green_shift = 8;
  int blue_shift = 0;
};

std::optional<PixelLayout> layout_of(const XImage& img) {
  if (img.bits_per_pixel != 32 || img.byte_order != LSBFirst) return std::nullopt;
  auto shift_of = [](unsigned long mask) -> int {
    switch (mask) {
      case 0xFF: return 0;
      case 0xFF00: return 8;
      case 0xFF0000: return 16;
      default: return -1;
    }
  };
  PixelLayout l{shift_of(img.red_mask), shift_of(img.green_mask), shift_of(img.blue_mask)};
  if (l.red_shift < 0 || l.green_shift < 0 || l.blue_shift < 0) return std::nullopt;
  return l;
}

// The common X layout (B, G, R, X in memory) to R, G, B, 255: green stays, red
// and blue swap, alpha is set. For one pixel, or for four in one 128-bit
// register: plain SSE2 shifts and masks, written out so that the speed does not
// hang on what the optimizer makes of a loop.
using Pixels4 = std::uint32_t __attribute__((vector_size(16)));

template <class Pixels>
inline Pixels bgrx_to_rgba(Pixels v) {
  return (v & 0x0000FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16) | 0xFF000000u;
}

void bgrx_rows_to_rgba(const std::uint8_t* src, std::size_t src_stride, std::uint8_t* dst,
                       std::size_t dst_stride, std::size_t width, std::size_t height) {
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* s = src + y * src_stride;
    std::uint8_t* d = dst + y * dst_stride;
    std::size_t x = 0;
    for (; x + 4 <= width; x += 4) {
      Pixels4 v;
      std::memcpy(&v, s + x * 4, sizeof v);
      v = bgrx_to_rgba(v);
      std::memcpy(d + x * 4, &v, sizeof v);
    }
    for (; x < width; ++x) {
      std::uint32_t v;
      std::memcpy(&v, s + x * 4, 4);
      v = bgrx_to_rgba(v);
      std::memcpy(d + x * 4, &v, 4);
    }
  }
}

void any_rows_to_rgba(const std::uint8_t* src, std::size_t src_stride, std::uint8_t* dst,
                      std::size_t dst_stride, std::size_t width, std::size_t height, PixelLayout l) {
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* s = src + y * src_stride;
    std::uint8_t* d = dst + y * dst_stride;
    for (std::size_t x = 0; x < width; ++x) {
      std::uint32_t v;
      std::memcpy(&v, s + x * 4, 4);
      d[x * 4 + 0] = static_cast<std::uint8_t>(v >> l.red_shift);
      d[x * 4 + 1] = static_cast<std::uint8_t>(v >> l.green_shift);
      d[x * 4 + 2] = static_cast<std::uint8_t>(v >> l.blue_shift);
      d[x * 4 + 3] = 0xFF;
    }
  }
}

// Converts the image into `dst`, whose rows are `dst_stride` bytes apart.
Result<void> convert_image(const XImage& img, std::uint8_t* dst, std::size_t dst_stride) {
  auto layout = layout_of(img);
  if (!layout) {
    return fail("unsupported screen pixel format (" + std::to_string(img.bits_per_pixel) +
                " bits per pixel)");
  }
  std::size_t w = static_cast<std::size_t>(img.width);
  std::size_t h = static_cast<std::size_t>(img.height);
  const auto* src = reinterpret_cast<const std::uint8_t*>(img.data);
  std::size_t stride = static_cast<std::size_t>(img.bytes_per_line);
  if (layout->red_shift == 16 && layout->green_shift == 8 && layout->blue_shift == 0) {
    bgrx_rows_to_rgba(src, stride, dst, dst_stride, w, h);
  } else {
    any_rows_to_rgba(src, stride, dst, dst_stride, w, h, *layout);
  }
  return {};
}

Result<PictureRect> image_to_rgba(const XImage& img, std::vector<std::uint8_t>& rgba) {
  std::size_t w = static_cast<std::size_t>(img.width);
  std::size_t h = static_cast<std::size_t>(img.height);
  rgba.resize(w * h * 4);
  LW_TRY(convert_image(img, rgba.data(), w * 4));
  return PictureRect{0, 0, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), std::nullopt};
}

// One shared-memory image, kept while the captured size stays the same.
class ShmImage {
 public:
  static Result<std::unique_ptr<ShmImage>> create(Display* dpy, int width, int height) {
    int screen = DefaultScreen(dpy);
    auto img = std::unique_ptr<ShmImage>(new ShmImage(dpy));
    img->image_ = XShmCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen),
                                  ZPixmap, nullptr, &img->info_, width, height);
    if (img->image_ == nullptr) return fail("cannot create a shared-memory image");
    std::size_t size = static_cast<std::size_t>(img->image_->bytes_per_line) * height;
    img->info_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (img->info_.shmid < 0) return fail("cannot create a shared-memory segment");
    void* addr = shmat(img->info_.shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(img->info_.shmid, IPC_RMID, nullptr);
      img->info_.shmid = -1;
      return fail("cannot map a shared-memory segment");
    }
    img->info_.shmaddr = img->image_->data = static_cast<char*>(addr);
    img->info_.readOnly = False;
    ErrorTrap trap(dpy);
    XShmAttach(dpy, &img->info_);
    auto attached = trap.check("attach shared memory to the X server");
    // Removed at once: the segment lives until both sides detach, even on a crash.
    shmctl(img->info_.shmid, IPC_RMID, nullptr);
    if (!attached) return std::move(attached).take_error();
    img->attached_ = true;
    return img;
  }

  ~ShmImage() {
    if (attached_) {
      XShmDetach(dpy_, &info_);
      XSync(dpy_, False);
    }
    if (info_.shmaddr != nullptr) shmdt(info_.shmaddr);
    if (image_ != nullptr) {
      image_->data = nullptr;  // not Xlib's to free
      XDestroyImage(image_);
    }
  }

  XImage* image() const { return image_; }

  // An image of a smaller rectangle in the same shared memory, for grabbing
  // part of the picture; the caller destroys it with destroy_part.
  XImage* part(int width, int height) {
    int screen = DefaultScreen(dpy_);
    XImage* p = XShmCreateImage(dpy_, DefaultVisual(dpy_, screen), DefaultDepth(dpy_, screen), ZPixmap,
                                info_.shmaddr, &info_, static_cast<unsigned>(width), static_cast<unsigned>(height));
    return p;
  }
  static void destroy_part(XImage* p) {
    p->data = nullptr;  // the shared memory is not the part's to free
    XDestroyImage(p);
  }

 private:
  explicit ShmImage(Display* dpy) : dpy_(dpy) {
    info_.shmid = -1;
    info_.shmaddr = nullptr;
  }
  Display* dpy_;
  XShmSegmentInfo info_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
};

// An eventfd that ends a wait from another thread. Shared with the wakers
// handed out, so a late wake-up finds it still open.
class WakeFd {
 public:
  WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~WakeFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  int fd() const { return fd_; }
  void signal() const {
    if (fd_ < 0) return;
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  void drain() const {
    std::uint64_t count = 0;
    if (fd_ >= 0) (void)!::read(fd_, &count, sizeof count);
  }

 private:
  int fd_;
};

class X11ScreenCapture final : public ScreenCapture {
 public:
  explicit X11ScreenCapture(std::string display) : display_name_(std::move(display)) {}
  ~X11ScreenCapture() override {
    shm_.reset();  // before the display it belongs to
  }

  bool watches_changes() const override { return x_ && !x_->lost() && damage_ != None; }

  std::function<void()> waker() override {
    return [wake = wake_] { wake->signal(); };
  }

  ScreenWait wait(std::chrono::nanoseconds timeout, bool changes) override {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    changes = changes && watches_changes();
    for (;;) {
      if (changes) {
        read_events();
        // A broken connection needs a capture to find out and start again.
        if (damaged_ || x_->lost()) return ScreenWait::Changed;
        XFlush(x_->get());
      }
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return ScreenWait::TimedOut;
      pollfd fds[2] = {{wake_->fd(), POLLIN, 0}, {changes ? ConnectionNumber(x_->get()) : -1, POLLIN, 0}};
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const timespec span{static_cast<std::time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      const int ready = ::ppoll(fds, 2, &span, nullptr);
      if (ready < 0 && errno != EINTR) return ScreenWait::TimedOut;
      if (ready > 0 && (fds[0].revents & POLLIN)) {
        wake_->drain();
        return ScreenWait::Woken;
      }
      if (ready > 0 && (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL))) return ScreenWait::Changed;
    }
  }

  Result<std::vector<DisplayMonitor>> monitors() override {
    LW_TRY(connect());
    Display* dpy = x_->get();
    read_events();
    layout_changed_ = false;  // this listing is the new layout
    listed_ = true;
    std::vector<DisplayMonitor> out;
    if (has_randr_) {
      ErrorTrap trap(dpy);
      int count = 0;
      XRRMonitorInfo* list = XRRGetMonitors(dpy, x_->root(), True, &count);
      std::unique_ptr<XRRMonitorInfo, decltype(&XRRFreeMonitors)> owned(list, &XRRFreeMonitors);
      for (int i = 0; list != nullptr && i < count; ++i) {
        const XRRMonitorInfo& m = list[i];
        DisplayMonitor d;
        d.id = m.name;
        d.name = m.noutput > 0 ? output_edid_name(dpy, m.outputs[0]) : std::string();
        if (d.name.empty()) d.name = atom_name(dpy, m.name);
        d.primary = m.primary != 0;
        d.x = m.x;
        d.y = m.y;
        d.width = static_cast<std::uint32_t>(std::max(m.width, 0));
        d.height = static_cast<std::uint32_t>(std::max(m.height, 0));
        out.push_back(std::move(d));
      }
      LW_TRY(lost_check().context("list monitors"));
      LW_TRY(trap.check("list monitors"));
      if (list != nullptr) return out;
    }
    // Without RandR the whole screen is the one monitor.
    DisplayMonitor whole;
    whole.primary = true;
    whole.width = static_cast<std::uint32_t>(DisplayWidth(dpy, DefaultScreen(dpy)));
    whole.height = static_cast<std::uint32_t>(DisplayHeight(dpy, DefaultScreen(dpy)));
    out.push_back(whole);
    return out;
  }

  Result<PictureRect> capture(const DisplayMonitor& monitor, PictureBuffer& buffer) override {
    auto result = capture_once(monitor, buffer);
    if (!result) {
      forget_pictures();  // the buffer may be half updated
      buffer.picture = 0;
      // A broken connection is replaced on the next call.
      if (x_ && x_->lost()) drop_connection();
    }
    return result;
  }

  void forget_previous() override { forget_pictures(); }

 private:
  Result<void> connect() {
    if (x_ && x_->lost()) drop_connection();
    if (x_) return {};
    LW_TRY_ASSIGN(x_, XDisplay::open(display_name_));
    Display* dpy = x_->get();
    int event_base = 0;
    int error_base = 0;
    has_randr_ = XRRQueryExtension(dpy, &event_base, &error_base) != 0;
    randr_event_base_ = event_base;
    if (has_randr_) {
      XRRSelectInput(dpy, x_->root(),
                     RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    }
    use_shm_ = XShmQueryExtension(dpy) != 0;
    watch_damage();
    // Monitors listed on an earlier connection may be out of date.
    layout_changed_ = listed_;
    return {};
  }

  // Takes the queued events (RandR and damage), noting layout changes and
  // drawing since the damage was last emptied. A damage event made before that
  // (its serial is older) tells nothing new.
  void read_events() {
    Display* dpy = x_->get();
    while (!x_->lost() && XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (has_randr_ && (ev.type == randr_event_base_ + RRScreenChangeNotify ||
                         ev.type == randr_event_base_ + RRNotify)) {
        XRRUpdateConfiguration(&ev);
        layout_changed_ = true;
      } else if (damage_ != None && ev.type == damage_event_base_ + XDamageNotify &&
                 ev.xany.serial >= watched_from_) {
        damaged_ = true;
      }
    }
  }

  // Empties the damage: what is drawn from here on shows in the next damage
  // (and wakes a waiter). `region` receives what was there (None: dropped).
  void take_damage(XserverRegion region) {
    Display* dpy = x_->get();
    read_events();
    damaged_ = false;
    watched_from_ = NextRequest(dpy);
    XDamageSubtract(dpy, damage_, None, region);
  }

  // Asks the server to collect what is drawn on the screen. Without the
  // DAMAGE extension (or XFixes, which reads its regions) every capture grabs
  // the whole picture.
  void watch_damage() {
    Display* dpy = x_->get();
    damage_ = None;
    forget_pictures();
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (XDamageQueryExtension(dpy, &damage_event_base_, &error_base) == 0 ||
        XFixesQueryExtension(dpy, &event_base, &error_base) == 0) {
      return;
    }
    XDamageQueryVersion(dpy, &major, &minor);
    XFixesQueryVersion(dpy, &major, &minor);
    if (major < 2) return;  // regions came with XFixes 2
    ErrorTrap trap(dpy);
    Damage damage = XDamageCreate(dpy, x_->root(), XDamageReportNonEmpty);
    XserverRegion region = XFixesCreateRegion(dpy, nullptr, 0);
    if (trap.check("watch the screen for changes")) {
      damage_ = damage;
      damage_region_ = region;
    }
  }

  // No picture handed out can be brought up to date any more.
  void forget_pictures() {
    latest_ = 0;
    catch_up_from_ = next_picture_;
    history_.clear();
  }

  void drop_connection() {
    shm_.reset();
    x_.reset();
    damage_ = None;  // went with the connection
    damage_region_ = None;
    forget_pictures();
  }

  Result<void> lost_check() const {
    if (x_ && x_->lost()) return fail("connection to the X server lost");
    return {};
  }

  Result<PictureRect> capture_once(const DisplayMonitor& monitor, PictureBuffer& buffer) {
    std::vector<std::uint8_t>& rgba = buffer.rgba;
    LW_TRY(connect());
    Display* dpy = x_->get();
    read_events();
    LW_TRY(lost_check());
    if (layout_changed_) return fail("the monitor layout changed");
    if (monitor.width == 0 || monitor.height == 0) return fail("monitor has no pixels");
    // A monitor reaching past the screen (after a mode change) would make the
    // server refuse the request; capture what exists.
    int screen_w = DisplayWidth(dpy, DefaultScreen(dpy));
    int screen_h = DisplayHeight(dpy, DefaultScreen(dpy));
    long left = std::max<long>(monitor.x, 0);
    long top = std::max<long>(monitor.y, 0);
    long right = std::min<long>(static_cast<long>(monitor.x) + monitor.width, screen_w);
    long bottom = std::min<long>(static_cast<long>(monitor.y) + monitor.height, screen_h);
    if (right <= left || bottom <= top) return fail("monitor lies outside the screen");
    const int x = static_cast<int>(left);
    const int y = static_cast<int>(top);
    const int w = static_cast<int>(right - left);
    const int h = static_cast<int>(bottom - top);
    auto placed = [&](Result<PictureRect> r) -> Result<PictureRect> {
      if (r) {
        r->x = x;
        r->y = y;
      }
      return r;
    };

    if (damage_ != None) {
      const PictureArea place{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                              static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
      const auto now = std::chrono::steady_clock::now();
      if (latest_ != 0 && place_ == place && now - last_whole_ < kWholeGrabInterval) {
        return placed(damaged_capture(x, y, w, h, buffer));
      }
      // What is drawn from here on shows in the next capture's damage.
      take_damage(None);
      rgba.resize(static_cast<std::size_t>(w) * h * 4);
      LW_TRY(grab(x, y, w, h, rgba, static_cast<std::size_t>(w) * 4, 0, 0));
      history_.clear();
      latest_ = catch_up_from_ = buffer.picture = next_picture_++;
      place_ = place;
      last_whole_ = now;
      return placed(PictureRect{0, 0, place.width, place.height, std::nullopt});
    }
    buffer.picture = 0;  // without damage nothing is caught up

    if (use_shm_) {
      auto shot = shm_capture(x, y, w, h);
      if (shot) return placed(image_to_rgba(*shot.value(), rgba));
      LW_TRY(lost_check());
      // Shared memory may be impossible (remote server, separate IPC namespace).
      if (!shm_) use_shm_ = false;
      else return std::move(shot).take_error();
    }
    ErrorTrap trap(dpy);
    auto destroy = [](XImage* i) { XDestroyImage(i); };
    std::unique_ptr<XImage, decltype(destroy)> img(XGetImage(dpy, x_->root(), x, y,
                                                             static_cast<unsigned>(w),
                                                             static_cast<unsigned>(h), AllPlanes, ZPixmap),
                                                   destroy);
    LW_TRY(lost_check());
    LW_TRY(trap.check("capture the screen"));
    if (!img) return fail("capture the screen: no image");
    return placed(image_to_rgba(*img, rgba));
  }

  // Grabs the screen's (x, y, w, h) into `dst` at (dx, dy), rows `stride` bytes
  // apart; `dst` must already hold that place when it is not the whole picture.
  Result<void> grab(int x, int y, int w, int h, std::vector<std::uint8_t>& dst, std::size_t stride, int dx,
                    int dy) {
    Display* dpy = x_->get();
    if (dx == 0 && dy == 0 && dst.size() < stride * static_cast<std::size_t>(h)) {
      dst.resize(stride * static_cast<std::size_t>(h));
    }
    std::uint8_t* at = dst.data() + static_cast<std::size_t>(dy) * stride + static_cast<std::size_t>(dx) * 4;
    if (use_shm_ && shm_ && shm_->image()->width >= w && shm_->image()->height >= h) {
      // A part of the picture: an image of its size over the same shared memory.
      XImage* part = shm_->part(w, h);
      if (part == nullptr) return fail("cannot create a shared-memory image");
      ErrorTrap trap(dpy);
      const Bool ok = XShmGetImage(dpy, x_->root(), part, x, y, AllPlanes);
      auto checked = trap.check("capture the screen");
      if (ok && checked) checked = convert_image(*part, at, stride);
      ShmImage::destroy_part(part);
      LW_TRY(lost_check());
      if (!ok) return fail("capture the screen: shared-memory grab refused");
      return checked;
    }
    if (use_shm_) {
      // The shared memory is made (or made again) at the size of a whole grab.
      auto shot = shm_capture(x, y, w, h);
      if (shot) return convert_image(*shot.value(), at, stride);
      LW_TRY(lost_check());
      if (shm_) return std::move(shot).take_error();
      use_shm_ = false;
    }
    ErrorTrap trap(dpy);
    auto destroy = [](XImage* i) { XDestroyImage(i); };
    std::unique_ptr<XImage, decltype(destroy)> img(
        XGetImage(dpy, x_->root(), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap),
        destroy);
    LW_TRY(lost_check());
    LW_TRY(trap.check("capture the screen"));
    if (!img) return fail("capture the screen: no image");
    return convert_image(*img, at, stride);
  }

  // The picture after the latest one, told apart from it by what was drawn
  // since. A buffer holding a recent picture is brought up to date by grabbing
  // that, and what was drawn between its picture and the latest; any other is
  // grabbed whole. Nothing drawn: nothing grabbed, the buffer untouched.
  Result<PictureRect> damaged_capture(int x, int y, int w, int h, PictureBuffer& buffer) {
    Display* dpy = x_->get();
    ErrorTrap trap(dpy);
    take_damage(damage_region_);
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(dpy, damage_region_, &count);
    std::unique_ptr<XRectangle, XFreeDeleter> owned(rects);
    LW_TRY(lost_check());
    LW_TRY(trap.check("read the screen's changes"));

    std::vector<PictureArea> areas;
    for (int i = 0; rects != nullptr && i < count; ++i) {
      const long left = std::max<long>(rects[i].x, x);
      const long top = std::max<long>(rects[i].y, y);
      const long right = std::min<long>(static_cast<long>(rects[i].x) + rects[i].width, static_cast<long>(x) + w);
      const long bottom = std::min<long>(static_cast<long>(rects[i].y) + rects[i].height, static_cast<long>(y) + h);
      if (right <= left || bottom <= top) continue;
      areas.push_back({static_cast<std::uint32_t>(left - x), static_cast<std::uint32_t>(top - y),
                       static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)});
    }
    const PictureRect nothing{0, 0, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                              std::vector<PictureArea>{}};
    if (areas.empty()) return nothing;
    if (areas.size() > kMaxDamagedAreas) {  // many small ones: one grab round them all
      PictureArea all = areas.front();
      for (const auto& a : areas) {
        const std::uint32_t right = std::max(all.x + all.width, a.x + a.width);
        const std::uint32_t bottom = std::max(all.y + all.height, a.y + a.height);
        all.x = std::min(all.x, a.x);
        all.y = std::min(all.y, a.y);
        all.width = right - all.x;
        all.height = bottom - all.y;
      }
      areas = {all};
    }
    const std::size_t stride = static_cast<std::size_t>(w) * 4;
    if (buffer.picture >= catch_up_from_ && buffer.picture <= latest_ &&
        buffer.rgba.size() == stride * static_cast<std::size_t>(h)) {
      // The buffer's picture misses what was drawn after it, up to the latest.
      std::vector<PictureArea> missed = areas;
      for (const auto& [picture, drawn] : history_) {
        if (picture > buffer.picture) missed.insert(missed.end(), drawn.begin(), drawn.end());
      }
      for (const auto& a : without_covered(std::move(missed))) {
        LW_TRY(grab(x + static_cast<int>(a.x), y + static_cast<int>(a.y), static_cast<int>(a.width),
                    static_cast<int>(a.height), buffer.rgba, stride, static_cast<int>(a.x),
                    static_cast<int>(a.y)));
      }
    } else {
      buffer.rgba.resize(stride * static_cast<std::size_t>(h));
      LW_TRY(grab(x, y, w, h, buffer.rgba, stride, 0, 0));
    }
    latest_ = buffer.picture = next_picture_++;
    history_.push_back({latest_, areas});
    if (history_.size() > kPicturesCaughtUp) {
      history_.erase(history_.begin());
      catch_up_from_ = history_.front().first - 1;
    }
    PictureRect out = nothing;
    out.changed = std::move(areas);
    return out;
  }

  // The areas less those lying wholly inside another (equal ones count once).
  static std::vector<PictureArea> without_covered(std::vector<PictureArea> areas) {
    auto inside = [](const PictureArea& a, const PictureArea& b) {
      return a.x >= b.x && a.y >= b.y && a.x + a.width <= b.x + b.width && a.y + a.height <= b.y + b.height;
    };
    std::vector<PictureArea> kept;
    for (std::size_t i = 0; i < areas.size(); ++i) {
      bool covered = false;
      for (std::size_t j = 0; j < areas.size() && !covered; ++j) {
        covered = j != i && inside(areas[i], areas[j]) && (!(areas[i] == areas[j]) || j < i);
      }
      if (!covered) kept.push_back(areas[i]);
    }
    return kept;
  }

  Result<XImage*> shm_capture(int x, int y, int w, int h) {
    Display* dpy = x_->get();
    if (!shm_ || shm_->image()->width != w || shm_->image()->height != h) {
      shm_.reset();
      LW_TRY_ASSIGN(shm_, ShmImage::create(dpy, w, h));
    }
    ErrorTrap trap(dpy);
    Bool ok = XShmGetImage(dpy, x_->root(), shm_->image(), x, y, AllPlanes);
    LW_TRY(lost_check());
    LW_TRY(trap.check("capture the screen"));
    if (!ok) return fail("capture the screen: shared-memory grab refused");
    return shm_->image();
  }

  std::string display_name_;
  std::unique_ptr<XDisplay> x_;
  std::unique_ptr<ShmImage> shm_;
  bool has_randr_ = false;
  int randr_event_base_ = 0;
  bool use_shm_ = false;
  bool layout_changed_ = false;
  bool listed_ = false;

  // With DAMAGE, pictures are numbered: the latest handed out, where it lies
  // and when a picture was last grabbed whole; and for the pictures since then
  // (the last few), what was drawn before each.
  static constexpr auto kWholeGrabInterval = std::chrono::seconds(2);
  static constexpr std::size_t kMaxDamagedAreas = 32;
  static constexpr std::size_t kPicturesCaughtUp = 4;
  std::uint64_t next_picture_ = 1;
  std::uint64_t latest_ = 0;
  // The oldest picture that can still be brought up to date.
  std::uint64_t catch_up_from_ = 1;
  std::vector<std::pair<std::uint64_t, std::vector<PictureArea>>> history_;
  PictureArea place_;
  Damage damage_ = None;
  XserverRegion damage_region_ = None;
  int damage_event_base_ = 0;
  // Something was drawn since the damage was last emptied, by the request
  // numbered watched_from_.
  bool damaged_ = false;
  unsigned long watched_from_ = 0;
  std::shared_ptr<WakeFd> wake_ = std::make_shared<WakeFd>();
  std::chrono::steady_clock::time_point last_whole_;
};

}  // namespace

std::unique_ptr<ScreenCapture> make_screen_capture(std::string display) {
  return std::make_unique<X11ScreenCapture>(std::move(display));
}

}  // namespace lw::platform
