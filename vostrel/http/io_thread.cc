/*
 * Keeps one pointer per thread; Scope sets it and its destructor restores the previous one, so
 * scopes can nest.
 */
#include "vostrel/http/io_thread.h"

namespace vostrel::service {
namespace {

thread_local IoThread* currentThread = nullptr;

}  // namespace

IoThread* IoThread::current() { return currentThread; }

IoThread::Scope::Scope(IoThread& thread) : previous_(currentThread) { currentThread = &thread; }

IoThread::Scope::~Scope() { currentThread = previous_; }

}  // namespace vostrel::service
