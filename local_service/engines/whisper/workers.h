#pragma once
// The threads that share the engine's arithmetic. One product or loop is split into tasks
// that the workers and the calling thread take in turn; BLAS itself runs on one thread
// within each task, so nothing spins while another part of the model runs alone. Two
// dictations decoding at once do not wait for each other: a caller that finds the workers
// busy runs its tasks itself.
#include <functional>

namespace local_service::whisper {

// Threads for each split loop, the caller included (1: the caller alone). Set once at start.
void set_compute_threads(int threads);
int compute_threads();

// Runs task(0) ... task(count - 1), on the workers and the caller, and returns when all have.
void run_tasks(int count, const std::function<void(int)>& task);

}  // namespace local_service::whisper
