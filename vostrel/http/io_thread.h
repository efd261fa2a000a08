// IoThread: the I/O thread a handler is called on, for work that stays on
// that thread's event loop instead of being handed to a pool: its
// io_context, and values kept with the thread (a Redis connection of its
// own, say), made on first use and gone when the thread's loop ends, before
// the io_context.
//
// Threads: everything on the I/O thread itself. current() is nullptr on any
// other thread (a pool thread, a test calling a handler directly), where
// callers take their blocking way instead.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <typeindex>
#include <utility>

namespace boost::asio {
class io_context;
}

namespace vostrel::service {

class IoThread {
 public:
  explicit IoThread(boost::asio::io_context& context) : context_(context) {}
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  // The I/O thread the caller runs on, or nullptr.
  static IoThread* current();

  boost::asio::io_context& context() { return context_; }

  // The value of type T kept under key on this thread, made by make on the
  // first call. A value must hold, by shared_ptr, whatever it uses: its
  // key's owner may be gone before the thread.
  template <class T>
  T& local(const void* key, const std::function<std::shared_ptr<T>()>& make) {
    std::shared_ptr<void>& slot = locals_[{std::type_index(typeid(T)), key}];
    if (!slot) slot = make();
    return *static_cast<T*>(slot.get());
  }

  // Marks the calling thread as this I/O thread while it lives.
  class Scope {
   public:
    explicit Scope(IoThread& thread);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    IoThread* const previous_;
  };

 private:
  // Constant after construction.
  boost::asio::io_context& context_;

  // Used on the thread only.
  std::map<std::pair<std::type_index, const void*>, std::shared_ptr<void>> locals_;
};

}  // namespace vostrel::service
