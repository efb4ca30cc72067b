#include "platform/shell/main_loop.h"

#include <atomic>
#include <cstdint>

namespace quendrel::shell {
namespace {

// Counts the work handed to the loop. GLib hands each piece over under its
// own locks, which the thread checker cannot see into; the count, raised
// once the piece is made and read before it runs, shows it that whatever
// the poster wrote came before the run.
std::atomic<std::uint64_t> handed_over{0};

gboolean run_posted(gpointer data) {
  handed_over.load(std::memory_order_acquire);
  auto* work = static_cast<std::function<void()>*>(data);
  try {
    (*work)();
  } catch (...) {
    // Work handed to the loop catches its own failures; one that does not
    // must not end the loop.
  }
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void post_at(int priority, std::function<void()> work) {
  // An idle source is always dispatched by the thread that runs the loop;
  // g_main_context_invoke would run the work on the calling thread whenever
  // the loop is not running at that moment.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, priority);
  g_source_set_callback(source, run_posted, new std::function<void()>(std::move(work)), free_posted);
  handed_over.fetch_add(1, std::memory_order_release);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

}  // namespace

MainLoop::MainLoop() : loop_(g_main_loop_new(nullptr, FALSE)), thread_(std::this_thread::get_id()) {}

MainLoop::~MainLoop() { g_main_loop_unref(loop_); }

int MainLoop::run() {
  if (!quit_requested_.load()) g_main_loop_run(loop_);
  return code_.load();
}

bool MainLoop::quit(int code) {
  return quit(code, std::chrono::steady_clock::now());
}

bool MainLoop::quit(int code, std::chrono::steady_clock::time_point asked_at) {
  if (quit_requested_.exchange(true)) return false;
  quit_asked_at_.store(asked_at.time_since_epoch().count());
  code_.store(code);
  GMainLoop* loop = g_main_loop_ref(loop_);
  post_first([loop] {
    g_main_loop_quit(loop);
    g_main_loop_unref(loop);
  });
  return true;
}

std::chrono::steady_clock::time_point MainLoop::quit_asked_at() const {
  using Clock = std::chrono::steady_clock;
  const Clock::rep at = quit_asked_at_.load();
  return at == 0 ? Clock::now() : Clock::time_point(Clock::duration(at));
}

void MainLoop::post(std::function<void()> work) { post_at(G_PRIORITY_DEFAULT, std::move(work)); }

void MainLoop::post_first(std::function<void()> work) { post_at(G_PRIORITY_HIGH, std::move(work)); }

}  // namespace quendrel::shell
