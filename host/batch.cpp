/*
 * Runs many emulated machines of one cartridge side by side and exposes them to Python as one
 * object. A WorkerPool splits each job's indices into fixed strides, one per pool thread and one
 * for the caller. Between jobs it waits busily for a while before sleeping. Batch uses the pool to
 * step or reset every machine, and each machine writes its observation, work RAM, frame count and
 * done flag into its own row of flat vectors. The binding turns Python actions into pad bytes
 * first, holds the batch's busy flag through each call, and releases the interpreter lock around
 * the stepping. It returns numpy views of those vectors.
 */
#include "batch.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "cpu.h"
#include "interpreter.h"
#include "py_support.h"

namespace py = pybind11;

// ---- The pool ----

namespace {

// How long a pool thread waits busily for the next job, or the caller for the
// last share, before sleeping: longer than an environment's step takes in
// Python between two jobs, short enough not to hold a core a caller needs.
constexpr auto SPIN_LIMIT = std::chrono::microseconds(500);

// A hint to the core that this is a spin loop; on other architectures it compiles to nothing and
// the loop only polls the clock.
void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Returns once ready() holds or SPIN_LIMIT has passed.
template <typename Ready>
void spin_until(Ready ready) {
    // The deadline is fixed once, so the loop ends after SPIN_LIMIT even if ready() never holds.
    // Every caller then waits on a condition variable, so ending the spin early only costs a
    // sleep.
    const auto until = std::chrono::steady_clock::now() + SPIN_LIMIT;
    while (!ready() && std::chrono::steady_clock::now() < until) cpu_relax();
}

// hardware_concurrency may return 0 when it cannot tell, so the result is at least 1.
unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

// Spinning is kept only while the pool fits the cores, so spinning threads do not take cores from
// threads with work. The caller is share 0, so threads 4 starts workers with shares 1, 2 and 3.
WorkerPool::WorkerPool(int threads) : spin(static_cast<unsigned>(threads) <= cores()) {
    for (int t = 1; t < threads; ++t) workers.emplace_back([this, t] { work(t); });
}

// closing is set under the mutex so that a worker between its predicate check and its sleep cannot
// miss it. Each worker is then woken and joined.
WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex);
        closing = true;
    }
    wake.notify_all();
    for (std::thread& t : workers) t.join();
}

// Indices are taken in strides of threads(): with 3 threads and count 7, share 0 runs 0, 3, 6;
// share 1 runs 1, 4; share 2 runs 2, 5.
void WorkerPool::take_share(int share) {
    // Fixed shares rather than the first free index: a thread woken late
    // must not find its machines taken by the caller, which would then run
    // them one after the other.
    for (int i = share; i < count; i += threads()) {
        // Each index is caught on its own, so one failing machine does not stop the rest of the
        // share; only the failure stored first is kept.
        try {
            (*job)(i);
        } catch (...) {
            std::lock_guard lock(mutex);
            if (!failure) failure = std::current_exception();
        }
    }
}

void WorkerPool::work(int share) {
    // seen is the last generation this thread ran, so each job is taken exactly once however the
    // wakes arrive.
    uint64_t seen = 0;
    for (;;) {
        if (spin) spin_until([&] { return generation.load(std::memory_order_relaxed) != seen || closing.load(); });
        {
            std::unique_lock lock(mutex);
            // The predicate is checked again under the mutex, so a wake sent before this wait or a
            // spurious wake does no harm. closing is checked before a new job.
            wake.wait(lock, [&] { return closing || generation != seen; });
            if (closing) return;
            seen = generation;
        }
        // The share runs outside the mutex so that the threads run their machines in parallel.
        take_share(share);
        std::lock_guard lock(mutex);
        // busy is lowered under the mutex so the caller, waiting on finished, cannot miss the last
        // worker's notice.
        if (--busy == 0) finished.notify_one();
    }
}

// Only one run may be under way at a time, because job, count and busy describe a single job.
// Batch's busy flag keeps two calls from overlapping.
void WorkerPool::run(int jobs, const std::function<void(int)>& call) {
    {
        std::lock_guard lock(mutex);
        // job points at the caller's function object. That is valid because run does not return
        // until every worker has finished with it.
        job = &call;
        count = jobs;
        failure = nullptr;
        // busy is set before generation changes, so a worker that sees the new job always lowers a
        // count that includes it.
        busy = static_cast<int>(workers.size());
        ++generation;
    }
    wake.notify_all();
    // The calling thread does share 0 instead of waiting idle.
    take_share(0);
    if (spin) spin_until([&] { return busy.load(std::memory_order_relaxed) == 0; });
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return busy == 0; });
    // This clears the pointer to call, whose lifetime ends when run returns.
    job = nullptr;
    // The failure is rethrown only after all shares are done, so no thread is still calling the
    // job when the exception leaves.
    if (failure) std::rethrow_exception(failure);
}

// ---- The machines ----

namespace {

// No more threads than machines, so every share has work. With 16 cores and n = 4 the pool has 4
// threads; with threads = 8 and n = 3 it has 3.
int pool_threads(int asked, int machines) {
    if (asked > 0) return std::min(asked, machines);
    return std::min(static_cast<int>(cores()), machines);
}

}  // namespace

// pool is declared after the vectors, so it is built after them and its threads start once the
// rows exist.
Batch::Batch(const std::string& image, int n, const BatchSettings& settings)
    : settings(settings), pool(pool_threads(settings.threads, n)) {
    // The rows are sized once and never resized in the shown code, so the numpy views over their
    // data stay valid for the batch's life.
    observations.resize(settings.obs.bytes() * n);
    ram.resize(static_cast<std::size_t>(RAM_OBS_LEN) * n);
    done.assign(n, 0);
    noops.assign(n, 0);
    steps.assign(n, 0);
    frames.assign(n, 0);
    pad_bytes.assign(n, 0);
    // Unpaced, silent, without files: the batch keeps nothing on disk.
    const MachineSettings machine{0, false, settings.accuracy, BatteryFile::none};
    for (int i = 0; i < n; ++i) {
        machines.push_back(std::make_unique<NESUnit>(image, machine));
        machines.back()->ppu->rgb_picture = false;  // observations come from the palette indices
        // Each snapshot is taken right after construction, so by default a reset returns a machine
        // to its power-on state.
        reset_states.push_back(NES::save_snapshot(*machines.back()->cpu));
        writers.emplace_back(settings.obs);
    }
    reset(-1);  // the first observations
}

void Batch::run_frames(int i, int count) {
    NESUnit& m = *machines[i];
    for (int f = 0; f < count; ++f) {
        // The picture held is the one before the last frame. With count 4, frames 0 to 2 run, the
        // picture is held, then frame 3 runs. With count 0 nothing is held.
        if (f == count - 1) writers[i].hold(*m.ppu);  // the frame before the last, for max pooling
        m.step_frame();
    }
}

void Batch::record(int i) {
    NESUnit& m = *machines[i];
    // The first RAM_OBS_LEN bytes of the machine's memory go into its row, at offset RAM_OBS_LEN *
    // i.
    std::memcpy(ram.data() + static_cast<std::size_t>(RAM_OBS_LEN) * i, m.cpu->memory, RAM_OBS_LEN);
    frames[i] = m.frame_count();
}

void Batch::reset_one(int i) {
    NESUnit& m = *machines[i];
    const std::vector<uint8_t>& state = reset_states[i];
    // The snapshot is copied from reset_states, which setResetState may have replaced.
    NES::load_snapshot(*m.cpu, state.data(), state.size());
    // Clearing the pad keeps the last action's buttons from being held through the noop frames.
    m.controller0 = NES::Controller();
    // As after a step without frames: with no frames the current picture is
    // also the one before it.
    writers[i].hold(*m.ppu);
    // noops is writable from Python, so a negative entry runs no frames rather than a negative
    // count.
    run_frames(i, std::max(noops[i], 0));
    writers[i].fill(*m.cpu, *m.ppu, observations.data() + settings.obs.bytes() * i);
    // steps and done are cleared so that max_steps counts from this reset.
    steps[i] = 0;
    done[i] = 0;
    record(i);
}

void Batch::step_one(int i, uint8_t pad) {
    // A done machine resets and ignores its action. A done flag set at one step therefore makes
    // the next step return the reset observation.
    if (done[i]) {
        reset_one(i);
        return;
    }
    NESUnit& m = *machines[i];
    // Bit b of the pad presses button b: 0x09 sets buttons 0 and 3.
    for (int b = 0; b < 8; ++b) m.controller0.buttons[b] = (pad >> b) & 1;
    run_frames(i, settings.frameskip);
    writers[i].push(*m.cpu, *m.ppu, observations.data() + settings.obs.bytes() * i);
    ++steps[i];
    // max_steps 0 never ends an episode. With max_steps 100, done is set on the 100th step and the
    // machine resets on the 101st call.
    if (settings.max_steps && steps[i] >= settings.max_steps) done[i] = 1;
    record(i);
}

void Batch::step(const uint8_t* pads, uint8_t* out) {
    const std::size_t row = settings.obs.bytes();
    // The lambda captures by reference, which holds because pool.run blocks until every index is
    // done. pads must hold size() bytes.
    pool.run(size(), [&](int i) {
        step_one(i, pads[i]);
        // Each machine's row is copied on the thread that stepped it, so the copies into out run
        // in parallel too.
        if (out) std::memcpy(out + row * i, observations.data() + row * i, row);
    });
}

void Batch::reset(int index) {
    if (index >= 0) {
        // A single machine is reset on the calling thread, without the pool.
        reset_one(index);
        return;
    }
    pool.run(size(), [&](int i) { reset_one(i); });
}

// ---- Python ----

namespace {

// Refuses a second call on a batch while one is under way on another thread.
class BatchCall {
public:
    BatchCall(Batch& batch, const char* call) : flag(batch.busy) {
        bool expected = false;
        // The flag goes from false to true only if it was false. A second call throws before it
        // touches the flag, and the destructor clears it on every exit, exceptions included.
        if (!flag.compare_exchange_strong(expected, true))
            throw std::runtime_error(std::string(call) + ": the batch is busy in another call on another thread");
    }
    ~BatchCall() { flag = false; }
    BatchCall(const BatchCall&) = delete;
    BatchCall& operator=(const BatchCall&) = delete;

private:
    std::atomic<bool>& flag;
};

std::string cartridge_image(const py::object& rom) {
    if (py::isinstance<py::bytes>(rom) || py::isinstance<py::bytearray>(rom) || py::isinstance<py::memoryview>(rom)) {
        // PyBytes_FromObject copies any bytes-like object; a null result means a Python error is
        // set, and it is rethrown.
        const auto data = py::reinterpret_steal<py::bytes>(PyBytes_FromObject(rom.ptr()));
        if (!data) throw py::error_already_set();
        return data;
    }
    // Anything else must convert to FsPath, or the cast throws.
    const FsPath path = rom.cast<FsPath>();
    std::unique_ptr<NES::ROM> cartridge;
    {
        Unlocked unlocked;
        // The file is read with the interpreter lock released. The unique_ptr keeps the ROM alive
        // past that scope.
        cartridge = std::make_unique<NES::ROM>(path.bytes.c_str(), false);
    }
    return std::string(cartridge->image.begin(), cartridge->image.end());
}

// Bounds that turn a mistyped size into a clear error rather than an
// allocation the system cannot give.
constexpr int MAX_MACHINES = 4096;
// 4 << 30 bytes is 4 GiB.
constexpr std::size_t MAX_OBSERVATION_BYTES = std::size_t{4} << 30;

int machine_index(const Batch& batch, int index, const char* call) {
    // Bad indices raise IndexError in Python, naming the call that got them.
    if (index < 0 || index >= batch.size())
        throw py::index_error(std::string(call) + ": index " + std::to_string(index) + " is out of range for " +
                              std::to_string(batch.size()) + " machines");
    return index;
}

// The shape of n rows of row_shape.
std::vector<py::ssize_t> rows_shape(const Batch& batch, const std::vector<py::ssize_t>& row_shape) {
    // For n = 8 and row_shape {3, 5}, the shape is {8, 3, 5}; an empty row_shape gives {8}.
    std::vector<py::ssize_t> shape{batch.size()};
    shape.insert(shape.end(), row_shape.begin(), row_shape.end());
    return shape;
}

// "(...)", for errors.
std::string shape_text(const std::vector<py::ssize_t>& shape) {
    // The shape goes through Python's tuple str, so {8, 3} becomes "(8, 3)".
    return py::str(py::tuple(py::cast(shape))).cast<std::string>();
}

// "shape (...) of dtype", for errors.
std::string described(const py::array& array) {
    return "shape " + shape_text({array.shape(), array.shape() + array.ndim()}) + " of " +
           py::str(array.dtype()).cast<std::string>();
}

// The actions as pad bytes: an (n,) array of whole numbers 0-255 or an (n, 8)
// array of truth values in pad order.
void read_actions(Batch& batch, const py::array& actions) {
    const auto n = static_cast<py::ssize_t>(batch.size());
    const auto kind = actions.dtype().kind();
    // The shape is checked before the dtype, so a bool (n,) array or a float array of either shape
    // falls through to the error below.
    if (actions.ndim() == 1 && actions.shape(0) == n && (kind == 'i' || kind == 'u')) {
        // forcecast converts any integer dtype to int64 before the range check, so -1 or 256
        // raises.
        const auto values = py::array_t<int64_t, py::array::forcecast>::ensure(actions);
        const int64_t* v = values.data();
        for (py::ssize_t i = 0; i < n; ++i) {
            if (v[i] < 0 || v[i] > 255)
                throw py::value_error("Batch.step: an action of shape (n,) is a pad byte from 0 to 255, got " +
                                      std::to_string(v[i]) + " for machine " + std::to_string(i));
            // pad_bytes is written row by row, so an error partway leaves earlier entries changed.
            // step reads them only after this returns.
            batch.pad_bytes[i] = static_cast<uint8_t>(v[i]);
        }
        return;
    }
    if (actions.ndim() == 2 && actions.shape(0) == n && actions.shape(1) == 8 &&
        (kind == 'b' || kind == 'i' || kind == 'u')) {
        // Integers are cast to bool, so any nonzero entry presses its button. The row
        // [1,0,0,1,0,0,0,0] gives pad 0x09.
        const auto values = py::array_t<bool, py::array::forcecast>::ensure(actions);
        auto v = values.unchecked<2>();
        for (py::ssize_t i = 0; i < n; ++i) {
            uint8_t pad = 0;
            for (int b = 0; b < 8; ++b) pad |= static_cast<uint8_t>(v(i, b)) << b;
            batch.pad_bytes[i] = pad;
        }
        return;
    }
    throw py::value_error("Batch.step: actions must be an integer array of shape (" + std::to_string(n) +
                          ",) or a boolean or integer array of shape (" + std::to_string(n) + ", 8), got " +
                          described(actions));
}

// The array step copies the observations into: a C-contiguous, writable
// uint8 array of their shape, or nothing when it is the batch's own.
uint8_t* observations_out(Batch& batch, const py::array& out) {
    const std::vector<py::ssize_t> shape = rows_shape(batch, batch.settings.obs.shape());
    const bool contiguous = out.flags() & py::array::c_style;
    // The error names read-only before non-contiguous; dtype and shape appear through
    // described(out).
    if (!out.dtype().is(py::dtype::of<uint8_t>()) || !contiguous || !out.writeable() ||
        static_cast<std::size_t>(out.ndim()) != shape.size() || !std::equal(shape.begin(), shape.end(), out.shape()))
        throw py::value_error("Batch.step: out must be a writable, C-contiguous uint8 array of shape " +
                              shape_text(shape) + ", got " +
                              (!out.writeable() ? "a read-only array of "
                               : !contiguous    ? "a non-contiguous array of "
                                                : "") +
                              described(out));
    // data() is const on py::array; writability was checked above.
    auto* data = static_cast<uint8_t*>(const_cast<void*>(out.data()));
    // When out is the batch's own observations array, the copy would be each row onto itself, so
    // none is made.
    return data == batch.observations.data() ? nullptr : data;
}

template <typename T>
py::array_t<T> rows_view(py::object self, std::vector<T>& data, const std::vector<py::ssize_t>& row_shape = {}) {
    // The array shares the vector's memory with self as its base, so it keeps the batch object
    // alive and shows later steps' values.
    return py::array_t<T>(rows_shape(self.cast<Batch&>(), row_shape), data.data(), self);
}

py::array_t<uint8_t> observations_view(py::object self) {
    Batch& batch = self.cast<Batch&>();
    return rows_view(self, batch.observations, batch.settings.obs.shape());
}

py::array_t<bool> done_view(py::object self) {
    Batch& batch = self.cast<Batch&>();
    static_assert(sizeof(bool) == sizeof(uint8_t));
    // The bool view shares done's bytes, so entries set from Python are the flags step_one reads
    // at the next step.
    return py::array_t<bool>({batch.size()}, reinterpret_cast<bool*>(batch.done.data()), self);
}

}  // namespace

void define_batch(py::module_& m) {
    py::class_<Batch>(m, "Batch",
                      "n machines of one cartridge, stepped together: step runs every machine's frames on a pool of\n"
                      "native threads with the interpreter lock released and writes the observations, work RAM and\n"
                      "episode ends into arrays made once. Each call returns views of those arrays: copy what you\n"
                      "keep.")
        .def(
            py::init([](const py::object& rom, int n, int frameskip, const std::string& obs_type,
                        std::optional<std::pair<int, int>> obs_shape, int frame_stack, bool max_pool,
                        std::optional<int64_t> max_steps, NES::Accuracy accuracy, std::optional<int> threads) {
                // Arguments are checked before any allocation or file read, so bad sizes fail
                // quickly with a message.
                if (n < 1 || n > MAX_MACHINES)
                    throw py::value_error("Batch: n must be from 1 to " + std::to_string(MAX_MACHINES) + ", got " +
                                          std::to_string(n));
                if (frameskip < 1)
                    throw py::value_error("Batch: frameskip must be at least 1, got " + std::to_string(frameskip));
                if (max_steps && *max_steps < 1)
                    throw py::value_error("Batch: max_steps must be at least 1 or None, got " +
                                          std::to_string(*max_steps));
                if (threads && *threads < 1)
                    throw py::value_error("Batch: threads must be at least 1 or None, got " + std::to_string(*threads));
                // None becomes 0 for max_steps (never done) and for threads (one per core).
                BatchSettings settings{frameskip, ObsSpec::parse(obs_type, obs_shape, frame_stack, max_pool),
                                       max_steps.value_or(0), accuracy, threads.value_or(0)};
                // The product is checked before the batch exists. Shifting by 20 gives whole MiB
                // for the message.
                if (settings.obs.bytes() * n > MAX_OBSERVATION_BYTES)
                    throw py::value_error("Batch: the observations of " + std::to_string(n) + " machines would take " +
                                          std::to_string(settings.obs.bytes() * n >> 20) +
                                          " MiB; at most 4 GiB (fewer machines, a smaller obs_shape or frame_stack)");
                const std::string image = cartridge_image(rom);
                // The ROM parsed here only serves the warning; the batch builds its machines from
                // image itself.
                warn_if_unsupported(NES::ROM(static_cast<long>(image.size()),
                                             reinterpret_cast<unsigned char*>(const_cast<char*>(image.data())), false));
                return std::make_unique<Batch>(image, n, settings);
            }),
            "rom: a path (str or os.PathLike) or the bytes of a cartridge image.\n"
            "n: the number of machines, 1 to 4096 (their observations at most 4 GiB).\n"
            "frameskip: frames each step holds its action for.\n"
            "obs_type: \"rgb\", \"grayscale\" or \"ram\", as for pictor.Observer.\n"
            "obs_shape: (height, width) for smaller pictures, as for pictor.Observer.\n"
            "frame_stack: the last frame_stack observations of each machine, as for pictor.Observer.\n"
            "max_pool: each picture is the element-wise maximum of the last two frames of its step.\n"
            "max_steps: steps after which a machine's episode ends (its done flag is set); None: never.\n" ACCURACY_DOC
            "threads: native threads that step the machines, the calling one included; default one per core,\n"
            "    at most one per machine.",
            py::arg("rom"), py::arg("n"), py::kw_only(), py::arg("frameskip") = 4, py::arg("obs_type") = "rgb",
            py::arg("obs_shape") = py::none(), py::arg("frame_stack") = 1, py::arg("max_pool") = false,
            py::arg("max_steps") = py::none(), py::arg("accuracy") = NES::Accuracy::standard,
            py::arg("threads") = py::none())
        .def("__len__", &Batch::size)
        .def_property_readonly(
            "threads", [](const Batch& b) { return b.pool.threads(); },
            "Native threads that step the machines, the calling one included.")
        .def(
            "step",
            [](py::object self, const py::array& actions, const std::optional<py::array>& out) {
                Batch& batch = self.cast<Batch&>();
                // The flag is taken before read_actions, so pad_bytes is never rewritten while
                // another thread's step reads it.
                BatchCall call(batch, "Batch.step");
                read_actions(batch, actions);
                // out is checked while the interpreter lock is still held, before any machine
                // runs.
                uint8_t* copy = out ? observations_out(batch, *out) : nullptr;
                {
                    // Other Python threads may run during the step; BatchCall keeps them from
                    // using this batch.
                    Unlocked unlocked;
                    batch.step(batch.pad_bytes.data(), copy);
                }
                // The returned arrays are views, so the next step overwrites what they show.
                auto observations = out ? py::reinterpret_borrow<py::array_t<uint8_t>>(*out) : observations_view(self);
                return py::make_tuple(observations, rows_view(self, batch.ram, {RAM_OBS_LEN}), done_view(self));
            },
            "Steps every machine by one action and returns (observations, ram, done).\n\n"
            "actions: an (n,) array of pad bytes from 0 to 255 (bit 0 A, 1 B, 2 Select, 3 Start, 4 Up, 5 Down,\n"
            "    6 Left, 7 Right) or an (n, 8) array of truth values in that order. A machine whose done flag is\n"
            "    set is reset instead (to its reset snapshot, then noops frames without buttons), its action unused.\n"
            "done is set for the machines that reached max_steps; it is writable: set an entry to end that\n"
            "machine's episode at the next step.\n"
            "out: an array of the observations' shape (uint8, C-contiguous) that each machine's thread copies its\n"
            "    observation into, returned in place of the batch's own: observations to keep, copied in parallel.",
            py::arg("actions"), py::arg("out") = py::none())
        .def(
            "reset",
            [](py::object self, std::optional<int> index) {
                Batch& batch = self.cast<Batch&>();
                BatchCall call(batch, "Batch.reset");
                // The index is checked before the lock is released; -1 means all machines.
                const int i = index ? machine_index(batch, *index, "Batch.reset") : -1;
                {
                    Unlocked unlocked;
                    batch.reset(i);
                }
                return observations_view(self);
            },
            "Resets every machine (or one) to its reset snapshot, runs its noops frames without buttons, and\n"
            "returns the observations.\n\n"
            "index: the machine, from 0; None for all.",
            py::arg("index") = py::none())
        .def_property_readonly("observations", &observations_view, "The (n, ...) uint8 observations.")
        .def_property_readonly(
            "ram", [](py::object self) { return rows_view(self, self.cast<Batch&>().ram, {RAM_OBS_LEN}); },
            "The (n, 2048) uint8 work RAM of every machine after the last step.")
        .def_property_readonly("done", &done_view, "The (n,) writable bool episode ends.")
        .def_property_readonly(
            "noops", [](py::object self) { return rows_view(self, self.cast<Batch&>().noops); },
            "The (n,) writable int32 frames without buttons each machine runs after its resets.")
        .def_property_readonly(
            "frameCount", [](py::object self) { return rows_view(self, self.cast<Batch&>().frames); },
            "The (n,) int64 frames each machine has run since power-on.")
        .def(
            "getState",
            [](Batch& batch, int index) {
                BatchCall call(batch, "Batch.getState");
                // The snapshot is taken with the interpreter lock held and copied into new Python
                // bytes.
                const std::vector<uint8_t> state =
                    NES::save_snapshot(*batch.machines[machine_index(batch, index, "Batch.getState")]->cpu);
                return py::bytes(reinterpret_cast<const char*>(state.data()), state.size());
            },
            "The snapshot of a machine, as NES.getState gives it.\n\nindex: the machine, from 0.", py::arg("index"))
        .def(
            "setState",
            [](Batch& batch, int index, const py::bytes& state) {
                BatchCall call(batch, "Batch.setState");
                // The view borrows the bytes' buffer, which state keeps alive for the call.
                const std::string_view data = state;
                NES::load_snapshot(*batch.machines[machine_index(batch, index, "Batch.setState")]->cpu,
                                   reinterpret_cast<const uint8_t*>(data.data()), data.size());
            },
            "Restores a snapshot (of NES.getState or Batch.getState) into a machine; ValueError, with the\n"
            "machine unchanged, for one that does not fit it. Its observation changes at its next step.\n\n"
            "index: the machine, from 0.\n"
            "state: the snapshot (bytes).",
            py::arg("index"), py::arg("state"))
        .def(
            "setResetState",
            [](Batch& batch, int index, const py::bytes& state) {
                BatchCall call(batch, "Batch.setResetState");
                const int i = machine_index(batch, index, "Batch.setResetState");
                const std::string_view data = state;
                const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
                // Checked by loading it, so that a bad snapshot fails here rather than at a reset.
                const std::vector<uint8_t> now = NES::save_snapshot(*batch.machines[i]->cpu);
                NES::load_snapshot(*batch.machines[i]->cpu, bytes, data.size());
                // Restoring now leaves only reset_states changed; the new snapshot takes effect at
                // the machine's next reset. If the candidate load throws, neither this line nor
                // the assignment runs.
                NES::load_snapshot(*batch.machines[i]->cpu, now.data(), now.size());
                // The bytes are copied, so the stored snapshot does not depend on the Python
                // object.
                batch.reset_states[i].assign(bytes, bytes + data.size());
            },
            "Makes a snapshot the one a machine returns to at its resets; ValueError for one that does not fit\n"
            "it.\n\n"
            "index: the machine, from 0.\n"
            "state: the snapshot (bytes).",
            py::arg("index"), py::arg("state"));
}
