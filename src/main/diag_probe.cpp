/*
 * Evaluates a fixed script in the page a few times from a background thread, and only when the
 * diagnostics variable is set. The setup hook looks up the window, packs it with the timing into a
 * heap object and gives that to a detached thread. The thread body takes the object over, runs the
 * probe and frees it.
 */
#include "main/diag_probe.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "platform/env.h"

namespace kq::main {

// Built in the page as an object literal, so JSON.stringify keeps the members in this order.
const std::string_view DIAG_PROBE_SCRIPT =
    "(function(){var d=document,b=d.body,k=window.__KQ_INTERNALS__;"
    "var s={href:String(location.href),ready:String(d.readyState),title:String(d.title),"
    "bodyLen:b?b.innerHTML.length:-1,text:b?String(b.innerText||'').slice(0,200):'',"
    "internals:typeof k,invoke:k?typeof k.invoke:'undefined',"
    "bg:String(getComputedStyle(b||d.documentElement).backgroundColor)};"
    "try{var x=new XMLHttpRequest();x.open('POST','http://127.0.0.1:9920/__diag');"
    "x.setRequestHeader('Content-Type','application/json');x.send(JSON.stringify(s));}catch(e){}})();";

// With the default timing the script is handed over about 3, 5 and 7 seconds after the thread
// starts, and the thread ends near 9.
void run_diag_probe(std::shared_ptr<shell::Window> window, DiagTiming timing) {
  std::this_thread::sleep_for(timing.first_delay);
  for (int i = 0; i < 3; ++i) {
    (void)window->eval(std::string(DIAG_PROBE_SCRIPT));
    std::this_thread::sleep_for(timing.interval);
  }
  window.reset();
}

namespace {

struct ProbeStart {
  std::shared_ptr<shell::Window> window;
  DiagTiming timing;
};

void* probe_thread_body(void* arg) {
  ProbeStart* start = static_cast<ProbeStart*>(arg);
  // The window is moved out first, so the struct no longer holds a reference while the probe runs.
  run_diag_probe(std::move(start->window), start->timing);
  delete start;
  return nullptr;
}

}  // namespace

void setup_app(shell::Shell& shell) { setup_app(shell, DiagTiming{}); }

void setup_app(shell::Shell& shell, DiagTiming timing) {
  if (!platform::env_text(kDiagVariable)) return;
  std::shared_ptr<shell::Window> window = shell.find_window(shell::kMainWindow);
  if (!window) return;
  // Ownership passes to the thread, which deletes it; this function must not touch it once the
  // thread has been created.
  auto* start = new ProbeStart{std::move(window), timing};
  pthread_t thread;
  if (pthread_create(&thread, nullptr, probe_thread_body, start) != 0) {
    std::fputs("无法启动诊断线程\n", stderr);
    std::abort();
  }
  pthread_detach(thread);
}

}  // namespace kq::main
