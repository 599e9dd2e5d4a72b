#include "control/internal/task_group.h"

#include <system_error>

namespace control::internal {

base::Status taskGroup::spawn(std::function<void()> task) {
  joinFinished();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  try {
    thread = std::thread([task = std::move(task), finished] {
      task();
      finished->store(true);
    });
  } catch (const std::system_error& err) {
    return base::failf("start task: {}", err.what());
  }
  std::lock_guard lock(mutex_);
  tasks_.push_back(runningTask{std::move(thread), std::move(finished)});
  return {};
}

void taskGroup::joinFinished() {
  std::list<runningTask> done;
  {
    std::lock_guard lock(mutex_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->finished->load()) done.splice(done.end(), tasks_, it);
      it = next;
    }
  }
  for (runningTask& task : done) task.thread.join();
}

void taskGroup::wait() {
  std::list<runningTask> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(tasks_);
  }
  for (runningTask& task : all) task.thread.join();
}

}  // namespace control::internal
