/*
 * Turns uploaded images into a display picture, histogram counts and clipping shares by running a
 * fixed chain of OpenGL compute shaders. Each renderer has one worker thread that owns the
 * context; the public methods check their arguments on the caller's thread, queue a job and wait
 * for its result or exception. Uploaded inputs and finished pictures refer to the worker and the
 * buffer pool only weakly, so they may outlive the renderer. prepareSurface() must have run on the
 * GUI thread before a renderer is made, or the constructor throws `noDevice`.
 */
#include "app/pipeline/MetalPreviewRenderer.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <new>
#include <thread>

#include <QColorSpace>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QSurfaceFormat>
#include <QThread>

#include "core/stretch/MetalPreviewShaders.hpp"

namespace velnor::app {

namespace {

constexpr std::size_t counterBytes = MetalPreviewShaders::counterCount * 4;
// Both tables lie back to back in one buffer. At 16385 samples each that is 32770 values, or
// 131080 bytes.
constexpr std::size_t tableCount = 2 * PreviewStretch::tableLength;

std::string kindName(MetalPreviewRenderer::Failure::Kind kind) {
    using Kind = MetalPreviewRenderer::Failure::Kind;
    switch (kind) {
        case Kind::compile: return "compile";
        case Kind::pipeline: return "pipeline";
        case Kind::command: return "command";
        case Kind::noDevice: return "noDevice";
        case Kind::noCommandQueue: return "noCommandQueue";
        case Kind::allocation: return "allocation";
        case Kind::image: return "image";
        case Kind::layerMismatch: return "layerMismatch";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so compilers can
    // warn about a new kind that is not handled.
    return "failure";
}

// The surface and the contexts share this format, because a context can only be made current on a
// compatible surface. Version 4.3 is the first core OpenGL with compute shaders and storage
// buffers.
QSurfaceFormat computeFormat() {
    QSurfaceFormat format;
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setVersion(4, 3);
    format.setProfile(QSurfaceFormat::CoreProfile);
    return format;
}

// Made on the GUI thread by prepareSurface(); used by every renderer's thread.
std::mutex surfaceMutex;
// Guarded by surfaceMutex. Once set it never changes, so a pointer copied under the lock stays
// valid after the lock is released.
QOffscreenSurface* sharedSurface = nullptr;

using Failure = MetalPreviewRenderer::Failure;

}  // namespace

// The message joins kind and text, as in "command: OpenGL error 0x0502", or is the kind alone when
// the text is empty. The base is initialised first, so `text` is read before it is moved from.
MetalPreviewRenderer::Failure::Failure(Kind kind, std::string text)
    : Error(text.empty() ? kindName(kind) : kindName(kind) + ": " + text), kind_(kind), text_(std::move(text)) {}

// A pooled host buffer behind display pictures.
struct HostBuffer {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t length = 0;
};

// Recycles the host memory behind display pictures: take() hands a buffer out, image() lends it to
// a QImage, and release() brings it back through give(). The lock is needed because a picture's
// last copy may be dropped on a different thread from the one that renders.
struct MetalPreviewRenderer::OutputPool : std::enable_shared_from_this<OutputPool> {
    static constexpr std::size_t keptFree = 3;
    mutable std::mutex lock;
    std::vector<HostBuffer> free;

    // The first free buffer of the length, or a new one; none when memory runs out.
    std::optional<HostBuffer> take(std::size_t length) {
        {
            const std::lock_guard guard(lock);
            // Only an exact length matches; a larger buffer is not used for a smaller picture.
            const auto found = std::find_if(free.begin(), free.end(), [&](const HostBuffer& b) { return b.length == length; });
            if (found != free.end()) {
                HostBuffer buffer = std::move(*found);
                free.erase(found);
                return buffer;
            }
        }
        HostBuffer buffer;
        // A failed allocation gives null here instead of throwing, so render() can report it as an
        // `allocation` failure. An empty picture still gets one byte, while its recorded length
        // stays 0 so that later requests for 0 match it. The bytes are not initialised.
        buffer.bytes.reset(new (std::nothrow) unsigned char[std::max<std::size_t>(length, 1)]);
        if (!buffer.bytes) return std::nullopt;
        buffer.length = length;
        return buffer;
    }

    void give(HostBuffer buffer) {
        const std::lock_guard guard(lock);
        // With three idle buffers already kept, a returned one is freed when the parameter goes
        // out of scope.
        if (free.size() < keptFree) free.push_back(std::move(buffer));
    }

    // Travels through QImage as the cleanup argument and owns the memory while the picture lives.
    // The weak reference lets pictures outlive the pool.
    struct Lease {
        HostBuffer buffer;
        std::weak_ptr<OutputPool> pool;
    };

    static void release(void* info) {
        auto* lease = static_cast<Lease*>(info);
        // When the pool is gone, the buffer is simply freed along with the lease.
        if (const std::shared_ptr<OutputPool> pool = lease->pool.lock()) pool->give(std::move(lease->buffer));
        delete lease;
    }

    // A picture over the buffer without copying; the buffer returns to the pool
    // when the picture's last copy is released.
    QImage image(HostBuffer buffer, int width, int height) {
        if (width <= 0 || height <= 0) {
            // The caller has already moved the buffer in and can no longer return it itself. An
            // empty image gets as far as this check and ends as an `image` failure.
            give(std::move(buffer));
            throw Failure(Failure::Kind::image);
        }
        // Read before the move on the next line empties `buffer`; moving the owner does not change
        // the address.
        uchar* data = buffer.bytes.get();
        auto* lease = new Lease{std::move(buffer), weak_from_this()};
        // Rows are packed without padding, just as the display buffer holds them: a picture 100
        // pixels wide has 400 bytes a row.
        QImage picture(data, width, height, static_cast<qsizetype>(width) * 4, QImage::Format_ARGB32_Premultiplied,
                       &OutputPool::release, lease);
        if (picture.isNull()) {
            // There is no picture to run the cleanup later, so the lease is released by hand.
            release(lease);
            throw Failure(Failure::Kind::image);
        }
        picture.setColorSpace(QColorSpace(QColorSpace::SRgb));
        return picture;
    }
};

// Owns the thread, its job queue and the OpenGL state. A context can be current on only one thread
// at a time, so OpenGL work is queued as jobs, which run one after another in the order posted.
struct MetalPreviewRenderer::Worker : std::enable_shared_from_this<Worker> {
    // One GPU buffer slot kept from render to render.
    struct Slot {
        GLuint id = 0;
        std::size_t length = 0;
        // Tells whether `id` names a live buffer; a length of 0 cannot, since an empty picture has
        // buffers too.
        bool made = false;
    };
    // Colour pictures take 12 bytes a pixel, the single planes and the display 4. A 1000 by 800
    // image thus needs 9.6 MB for each colour picture and 3.2 MB for each plane.
    struct Scratch {
        Slot base, stars, smoothed, composite, luma, cr, cb, crRows, cbRows, tables, counters;
        Slot baseUniforms, starUniforms, composeUniforms, display, starTables;
    };

    std::thread thread;
    std::mutex queueMutex;
    std::condition_variable queueChanged;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    // Renders take turns for the whole render, the wait included.
    std::mutex scratchMutex;

    // Touched only on `thread`.
    std::unique_ptr<QOpenGLContext> context;
    // Null until start() has a usable context and again after teardown(), so queued jobs test it
    // before touching OpenGL.
    QOpenGLExtraFunctions* gl = nullptr;
    // In the order of MetalPreviewShaders::kernelNames; render() picks its passes by these
    // indices, so the two must change together.
    std::array<GLuint, 8> programs{};
    Scratch scratch;
    GLint maxGroupsX = 65535;
    // Atomic because buffersMade() reads it from other threads. It counts creations and does not
    // drop when a buffer is deleted.
    std::atomic<std::size_t> made{0};

    Worker() {
        // Started in the body, not in the initialiser list: the loop uses the mutex and the queue,
        // which are declared after `thread` and would not exist yet.
        thread = std::thread([this] { loop(); });
    }

    void loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock guard(queueMutex);
                queueChanged.wait(guard, [&] { return stopping || !jobs.empty(); });
                // An empty queue at this point means stopping. Jobs queued before the stop are
                // still run first.
                if (jobs.empty()) return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            // Runs without the lock, so other threads can post meanwhile. A job must not let an
            // exception out, as that would end the process; run() wraps its body in a packaged
            // task for this reason.
            job();
        }
    }

    void post(std::function<void()> job) {
        {
            const std::lock_guard guard(queueMutex);
            // After the stop, jobs are dropped silently.
            if (stopping) return;
            jobs.push_back(std::move(job));
        }
        queueChanged.notify_one();
    }

    // Runs `body` on the thread and waits; its exception comes back here.
    template <class Body>
    auto run(Body body) -> decltype(body()) {
        // A packaged task can only be moved, while std::function needs something copyable, hence
        // the shared pointer around it. Call this before the worker is stopped and never from the
        // worker's own thread, which would wait for a job queued behind itself.
        std::packaged_task<decltype(body())()> task(std::move(body));
        auto result = task.get_future();
        auto shared = std::make_shared<decltype(task)>(std::move(task));
        post([shared] { (*shared)(); });
        return result.get();
    }

    // The order matters: teardown must run as a job while the loop still accepts work, because the
    // context has to be released on its own thread. Only then is the loop told to end. A second
    // call finds nothing to join and returns.
    void stop() {
        if (!thread.joinable()) return;
        run([this] { teardown(); });
        {
            const std::lock_guard guard(queueMutex);
            stopping = true;
        }
        queueChanged.notify_one();
        thread.join();
    }

    // ---- On the thread ----

    void clearErrors() {
        if (!gl) return;
        // OpenGL can hold several error flags and returns one per call. The limit keeps a context
        // that reports errors without end from blocking the thread.
        for (int i = 0; i < 16 && gl->glGetError() != GL_NO_ERROR; ++i) {
        }
    }

    // A throw may leave this half done, for instance with some programs built; the constructor
    // then calls stop(), whose teardown copes with that.
    void start() {
        QOffscreenSurface* surface = nullptr;
        {
            const std::lock_guard guard(surfaceMutex);
            surface = sharedSurface;
        }
        if (!surface || !surface->isValid()) throw Failure(Failure::Kind::noDevice);
        context = std::make_unique<QOpenGLContext>();
        context->setFormat(computeFormat());
        if (!context->create() || !context->makeCurrent(surface)) throw Failure(Failure::Kind::noDevice);
        const QSurfaceFormat format = context->format();
        // The driver may give another version than requested, so the real one is checked. The
        // pairs compare major first: 4.6 passes, 4.1 and 3.3 do not.
        if (context->isOpenGLES() || std::make_pair(format.majorVersion(), format.minorVersion()) < std::make_pair(4, 3))
            throw Failure(Failure::Kind::noDevice);
        gl = context->extraFunctions();
        gl->glGetIntegeri_v(GL_MAX_COMPUTE_WORK_GROUP_COUNT, 0, &maxGroupsX);
        // dispatch() divides by a value capped at this limit, so it must be at least 1.
        if (maxGroupsX < 1) maxGroupsX = 65535;
        // Building every program up front makes a shader error fail the constructor instead of a
        // later render.
        for (std::size_t k = 0; k < programs.size(); ++k) programs[k] = build(MetalPreviewShaders::kernelNames[k]);
        clearErrors();
    }

    GLuint build(std::string_view kernel) {
        const std::string text = MetalPreviewShaders::kernelSource(kernel);
        const GLuint shader = gl->glCreateShader(GL_COMPUTE_SHADER);
        if (shader == 0) throw Failure(Failure::Kind::compile, "no shader object");
        const char* pointer = text.c_str();
        gl->glShaderSource(shader, 1, &pointer, nullptr);
        gl->glCompileShader(shader);
        GLint status = 0;
        gl->glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
        if (status != GL_TRUE) {
            const std::string log = shaderLog(shader);
            gl->glDeleteShader(shader);
            throw Failure(Failure::Kind::compile, std::string(kernel) + ": " + log);
        }
        const GLuint program = gl->glCreateProgram();
        gl->glAttachShader(program, shader);
        gl->glLinkProgram(program);
        // The shader is only marked for deletion while attached, and goes away with the program.
        gl->glDeleteShader(shader);
        gl->glGetProgramiv(program, GL_LINK_STATUS, &status);
        if (status != GL_TRUE) {
            GLint length = 0;
            gl->glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
            // Keeps at least one zero byte, so an empty log still reads as a valid string. The
            // reported length includes the terminator, which the c_str() copy below cuts off.
            std::string log(static_cast<std::size_t>(std::max(length, 1)), '\0');
            gl->glGetProgramInfoLog(program, length, nullptr, log.data());
            gl->glDeleteProgram(program);
            throw Failure(Failure::Kind::pipeline, std::string(kernel) + ": " + std::string(log.c_str()));
        }
        return program;
    }

    std::string shaderLog(GLuint shader) {
        GLint length = 0;
        gl->glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
        std::string log(static_cast<std::size_t>(std::max(length, 1)), '\0');
        gl->glGetShaderInfoLog(shader, length, nullptr, log.data());
        return std::string(log.c_str());
    }

    // Also handles a start that failed midway: programs still 0 and slots never made are skipped.
    // Deletions come before doneCurrent(), since they need the current context.
    void teardown() {
        if (context && gl) {
            for (GLuint program : programs)
                if (program) gl->glDeleteProgram(program);
            for (Slot* slot : slots())
                if (slot->made) gl->glDeleteBuffers(1, &slot->id);
            context->doneCurrent();
        }
        gl = nullptr;
        context.reset();
    }

    // A slot added to Scratch must be listed here too, or teardown() will not delete its buffer.
    std::array<Slot*, 16> slots() {
        Scratch& s = scratch;
        return {&s.base, &s.stars, &s.smoothed, &s.composite, &s.luma, &s.cr, &s.cb, &s.crRows, &s.cbRows,
                &s.tables, &s.counters, &s.baseUniforms, &s.starUniforms, &s.composeUniforms, &s.display, &s.starTables};
    }

    // A new storage buffer of `length` bytes (at least 4, so that it can be bound).
    GLuint makeBuffer(std::size_t length, const void* data) {
        // Old errors are dropped first, so that the check below speaks for this allocation alone.
        clearErrors();
        GLuint id = 0;
        gl->glGenBuffers(1, &id);
        gl->glBindBuffer(GL_SHADER_STORAGE_BUFFER, id);
        gl->glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(std::max<std::size_t>(length, 4)), data,
                         GL_DYNAMIC_COPY);
        const GLenum error = gl->glGetError();
        if (id == 0 || error != GL_NO_ERROR) {
            if (id) gl->glDeleteBuffers(1, &id);
            clearErrors();
            throw Failure(Failure::Kind::allocation);
        }
        ++made;
        return id;
    }

    // Makes sure the slot has exactly this length. A kept buffer still holds the last render's
    // data and a new one holds undefined data, so a slot must be filled before it is read.
    void reuse(Slot& slot, std::size_t length) {
        if (slot.made && slot.length == length) return;
        if (slot.made) gl->glDeleteBuffers(1, &slot.id);
        // Cleared before the new buffer is made: if makeBuffer() throws, the slot must not keep
        // the id just deleted.
        slot = Slot{};
        slot.id = makeBuffer(length, nullptr);
        slot.length = length;
        slot.made = true;
    }

    void write(const Slot& slot, std::size_t offset, std::size_t length, const void* data) {
        gl->glBindBuffer(GL_SHADER_STORAGE_BUFFER, slot.id);
        gl->glBufferSubData(GL_SHADER_STORAGE_BUFFER, static_cast<GLintptr>(offset), static_cast<GLsizeiptr>(length),
                            data);
    }

    void read(const Slot& slot, std::size_t length, void* out) {
        // OpenGL rejects mapping a range of zero bytes, which an empty image would ask for.
        if (length == 0) return;
        gl->glBindBuffer(GL_SHADER_STORAGE_BUFFER, slot.id);
        const void* mapped =
            gl->glMapBufferRange(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(length), GL_MAP_READ_BIT);
        if (!mapped) {
            clearErrors();
            throw Failure(Failure::Kind::command, "the result could not be read back");
        }
        std::memcpy(out, mapped, length);
        gl->glUnmapBuffer(GL_SHADER_STORAGE_BUFFER);
    }

    // One pass: binds the buffers to 0, 1, ... and runs one thread per pixel (or
    // `groups` work groups), with a barrier before the next pass reads its output.
    void dispatch(std::size_t kernel, std::initializer_list<GLuint> buffers, std::uint64_t pixels,
                  std::uint64_t groups = 0) {
        gl->glUseProgram(programs[kernel]);
        GLuint index = 0;
        for (GLuint id : buffers) gl->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, index++, id);
        // Rounds up so that the last pixels get a group. If a group held 64 pixels, 1000 pixels
        // would need 16 groups, covering 1024 positions.
        if (groups == 0) groups = (pixels + MetalPreviewShaders::groupSize - 1) / MetalPreviewShaders::groupSize;
        if (groups == 0) return;
        const auto x = std::min<std::uint64_t>(groups, static_cast<std::uint64_t>(maxGroupsX));
        // Groups beyond the limit of the first dimension spill into the second. With a limit of
        // 65535, 100000 groups become 65535 by 2, so 131070 run. More threads than pixels may
        // therefore start, and a kernel cannot take its index to lie inside the picture.
        const std::uint64_t y = (groups + x - 1) / x;
        gl->glDispatchCompute(static_cast<GLuint>(x), static_cast<GLuint>(y), 1);
        gl->glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
    }
};

// Owns one uploaded OpenGL buffer. The weak reference keeps an input from holding a finished
// renderer's worker alive.
struct MetalPreviewRenderer::Input::Buffer {
    GLuint id = 0;
    std::weak_ptr<Worker> worker;

    ~Buffer() {
        if (const std::shared_ptr<Worker> owner = worker.lock()) {
            const GLuint name = id;
            Worker* raw = owner.get();
            // The deletion is queued because the last copy of an input may be dropped on a thread
            // without the context. The raw pointer is enough: stop() joins the thread before the
            // worker is destroyed, so no queued job outlives it. After teardown `gl` is null and
            // the job does nothing.
            owner->post([raw, name] {
                if (raw->gl) raw->gl->glDeleteBuffers(1, &name);
            });
        }
    }
};

void MetalPreviewRenderer::prepareSurface() {
    const std::lock_guard guard(surfaceMutex);
    // Later calls change nothing. Without a GUI application no surface is made.
    if (sharedSurface || !qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
    if (QThread::currentThread() != QCoreApplication::instance()->thread()) return;
    // Lives as long as the application; never deleted, since renderers on other
    // threads may still draw on it while the application shuts down.
    auto* surface = new QOffscreenSurface();
    surface->setFormat(computeFormat());
    surface->create();
    // Stored even when create() failed; start() checks isValid() before using it.
    sharedSurface = surface;
}

MetalPreviewRenderer::MetalPreviewRenderer()
    : worker_(std::make_shared<Worker>()), outputs_(std::make_shared<OutputPool>()) {
    try {
        worker_->run([w = worker_.get()] { w->start(); });
    } catch (...) {
        // The destructor does not run when a constructor throws, and destroying a thread that is
        // still joinable would end the process.
        worker_->stop();
        throw;
    }
}

// Waits for queued jobs to finish. Pictures already handed out stay usable, since their leases own
// the memory.
MetalPreviewRenderer::~MetalPreviewRenderer() { worker_->stop(); }

std::size_t MetalPreviewRenderer::buffersMade() const { return worker_->made.load(); }

std::size_t MetalPreviewRenderer::freeOutputBuffers() const {
    const std::lock_guard guard(outputs_->lock);
    return outputs_->free.size();
}

MetalPreviewRenderer::Input MetalPreviewRenderer::upload(const ImageBuffer& image) {
    // The pixel array must hold exactly three values a pixel, and their number must fit 32 bits. A
    // 6000 by 4000 image has 72 million values and uploads 288 MB.
    if (image.width < 0 || image.height < 0 || image.width > std::numeric_limits<std::uint32_t>::max() ||
        image.height > std::numeric_limits<std::uint32_t>::max() ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3 ||
        image.pixels.size() > std::numeric_limits<std::uint32_t>::max())
        throw Failure(Failure::Kind::allocation);
    Input input;
    input.width = image.width;
    input.height = image.height;
    auto buffer = std::make_shared<Input::Buffer>();
    Worker* worker = worker_.get();
    buffer->id = worker->run([&] { return worker->makeBuffer(image.pixels.size() * 4, image.pixels.data()); });
    // Set only after the upload succeeded: if makeBuffer() throws, the destructor finds no worker
    // and deletes nothing.
    buffer->worker = worker_;
    input.buffer = std::move(buffer);
    return input;
}

// Checks the request on the caller's thread, then runs all passes and the read-back as one job.
// Both inputs must come from this renderer's upload(), because buffer ids have meaning only in the
// context that made them.
MetalPreviewRenderer::Frame MetalPreviewRenderer::render(const Input& base, const Input* stars,
                                                         const PreviewRenderDescription& description,
                                                         bool keepComposite) {
    constexpr auto limit = std::numeric_limits<std::uint32_t>::max();
    if (!base.buffer || base.width < 0 || base.height < 0 || base.width > limit || base.height > limit)
        throw Failure(Failure::Kind::layerMismatch);
    const auto n = static_cast<std::uint64_t>(base.width) * static_cast<std::uint64_t>(base.height);
    // Interleaved indices (3n) and display words must be addressable with 32-bit integers.
    if (3 * n > limit) throw Failure(Failure::Kind::allocation);
    const bool hasStars = stars && stars->buffer;
    if (description.stars &&
        (!hasStars || stars->width != base.width || stars->height != base.height))
        throw Failure(Failure::Kind::layerMismatch);
    if (description.base.uniforms.source == static_cast<std::uint32_t>(PreviewSource::stars) && !hasStars)
        throw Failure(Failure::Kind::layerMismatch);
    // The writes below copy a fixed 4 * tableCount bytes from these vectors, so a shorter one
    // would be read past its end.
    if (description.base.tables.size() != tableCount || (description.stars && description.stars->tables.size() != tableCount) ||
        description.base.uniforms.tableSampleCount + 1 != PreviewStretch::tableLength ||
        (description.stars && description.stars->uniforms.tableSampleCount + 1 != PreviewStretch::tableLength))
        throw Failure(Failure::Kind::command, "the stretch tables are not two tables of 16385 samples");

    const std::lock_guard turn(worker_->scratchMutex);
    Worker* w = worker_.get();
    OutputPool* pool = outputs_.get();
    const std::size_t pixels = static_cast<std::size_t>(n);
    return w->run([&]() -> Frame {
        if (!w->gl) throw Failure(Failure::Kind::noDevice);
        Worker::Scratch& s = w->scratch;
        w->reuse(s.base, pixels * 12);
        w->reuse(s.composite, pixels * 12);
        w->reuse(s.tables, 4 * description.base.tables.size());
        w->reuse(s.counters, counterBytes);
        w->reuse(s.baseUniforms, sizeof(PreviewStretchUniforms));
        w->reuse(s.composeUniforms, sizeof(PreviewComposeUniforms));
        w->reuse(s.display, pixels * 4);

        // Taken before any pass runs, so a lack of memory fails early.
        std::optional<HostBuffer> output = pool->take(pixels * 4);
        if (!output) throw Failure(Failure::Kind::allocation);
        try {
            w->write(s.tables, 0, 4 * tableCount, description.base.tables.data());
            const std::array<std::uint32_t, MetalPreviewShaders::counterCount> zeros{};
            // The slot is kept between renders, so the last render's counts must be wiped.
            w->write(s.counters, 0, counterBytes, zeros.data());

            PreviewComposeUniforms compose = description.compose;
            // The size comes from the input itself, whatever the description holds; the pixel
            // counts of the stretch uniforms are set the same way.
            compose.width = static_cast<std::uint32_t>(base.width);
            compose.height = static_cast<std::uint32_t>(base.height);
            w->write(s.composeUniforms, 0, sizeof compose, &compose);

            const GLuint baseInput = base.buffer->id;
            // Without stars the base stands in, so that binding 1 still gets a real buffer.
            const GLuint starInput = hasStars ? stars->buffer->id : baseInput;
            PreviewStretchUniforms baseUniforms = description.base.uniforms;
            baseUniforms.pixelCount = static_cast<std::uint32_t>(n);
            w->write(s.baseUniforms, 0, sizeof baseUniforms, &baseUniforms);
            // Binding 0 is the layer to stretch; source 1 selects the star input for it.
            const GLuint source0 = baseUniforms.source == 1 ? starInput : baseInput;
            w->dispatch(0, {source0, starInput, s.base.id, s.baseUniforms.id, s.tables.id}, n);

            // Pass 5 takes a star picture in any case; without a star layer it gets the stretched
            // base.
            GLuint starsPicture = s.base.id;
            if (description.stars) {
                w->reuse(s.stars, pixels * 12);
                PreviewStretchUniforms starUniforms = description.stars->uniforms;
                starUniforms.pixelCount = static_cast<std::uint32_t>(n);
                w->reuse(s.starUniforms, sizeof starUniforms);
                w->write(s.starUniforms, 0, sizeof starUniforms, &starUniforms);
                const GLuint starSource = starUniforms.source == 1 ? starInput : baseInput;
                // The star tables get a buffer of their own: a storage binding's
                // offset must be aligned, which the tables' byte size is not.
                w->reuse(s.starTables, 4 * tableCount);
                // These 131080 bytes are not even a multiple of 16, which is why this table set
                // cannot simply follow the base tables in one buffer.
                w->write(s.starTables, 0, 4 * tableCount, description.stars->tables.data());
                w->dispatch(0, {starSource, starInput, s.stars.id, s.starUniforms.id, s.starTables.id}, n);
                starsPicture = s.stars.id;
            }

            GLuint smoothedPicture = s.base.id;
            // A radius of 0 skips passes 1 to 4, and pass 5 gets the base as its smoothed picture.
            // Otherwise pass 1 splits the base into planes, pass 2 goes from cr and cb to crRows
            // and cbRows, pass 3 goes back, and pass 4 joins the result with luma.
            if (compose.smoothRadius != 0) {
                w->reuse(s.smoothed, pixels * 12);
                for (Worker::Slot* plane : {&s.luma, &s.cr, &s.cb, &s.crRows, &s.cbRows}) w->reuse(*plane, pixels * 4);
                const GLuint u = s.composeUniforms.id;
                w->dispatch(1, {s.base.id, s.luma.id, s.cr.id, s.cb.id, u}, n);
                w->dispatch(2, {s.cr.id, s.cb.id, s.crRows.id, s.cbRows.id, u}, n);
                w->dispatch(3, {s.crRows.id, s.cbRows.id, s.cr.id, s.cb.id, u}, n);
                w->dispatch(4, {s.luma.id, s.cr.id, s.cb.id, s.smoothed.id, u}, n);
                smoothedPicture = s.smoothed.id;
            }
            w->dispatch(5, {s.base.id, starsPicture, smoothedPicture, s.composite.id, s.composeUniforms.id}, n);
            // Reads the composite rather than the display words. It is the one pass with a fixed
            // number of groups, so it is dispatched for an empty image too.
            w->dispatch(6, {s.composite.id, s.composeUniforms.id, s.counters.id}, n, MetalPreviewShaders::reduceGroups);
            w->dispatch(7, {s.composite.id, s.display.id, s.composeUniforms.id}, n);
            // The barrier in dispatch() covers later shader access only; reading through a mapping
            // needs this one as well.
            w->gl->glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT | GL_CLIENT_MAPPED_BUFFER_BARRIER_BIT);
            // Waits for the passes to finish, so their errors show up in the check below and not
            // during the read-back.
            w->gl->glFinish();
            if (const GLenum error = w->gl->glGetError(); error != GL_NO_ERROR) {
                w->clearErrors();
                char text[48];
                std::snprintf(text, sizeof text, "OpenGL error 0x%04X", static_cast<unsigned>(error));
                throw Failure(Failure::Kind::command, text);
            }

            std::array<std::uint32_t, MetalPreviewShaders::counterCount> counters{};
            w->read(s.counters, counterBytes, counters.data());
            w->read(s.display, pixels * 4, output->bytes.get());
            Frame frame;
            frame.histogramCounts.assign(3, std::vector<int>(128));
            // Words 0 and 1 hold the clipping counts, followed by 128 bins for each channel: bin 5
            // of channel 2 is word 2 + 256 + 5 = 263.
            for (int c = 0; c < 3; ++c)
                for (int bin = 0; bin < 128; ++bin)
                    frame.histogramCounts[static_cast<std::size_t>(c)][static_cast<std::size_t>(bin)] =
                        static_cast<int>(counters[static_cast<std::size_t>(2 + 128 * c + bin)]);
            // Read only on request, as it is three times the size of the display picture.
            if (keepComposite) {
                frame.composite.emplace(pixels * 3);
                w->read(s.composite, pixels * 12, frame.composite->data());
            }
            // At least 1, so that an empty image does not divide by zero. A count of 500 in a
            // million pixels gives 0.0005.
            const double divisor = static_cast<double>(std::max<std::uint64_t>(n, 1));
            frame.clippedBlack = counters[0] / divisor;
            frame.clippedWhite = counters[1] / divisor;
            frame.image = pool->image(std::move(*output), static_cast<int>(base.width), static_cast<int>(base.height));
            return frame;
        } catch (const Failure& failure) {
            // Only a `command` failure returns the buffer to the pool. After a failed allocation
            // it is freed instead, which gives memory back, and once image() has taken it `bytes`
            // is null.
            if (output && output->bytes && failure.kind() == Failure::Kind::command) pool->give(std::move(*output));
            // Leftover errors must not be blamed on the next render. The rethrown failure reaches
            // the caller through run().
            w->clearErrors();
            throw;
        }
    });
}

}  // namespace velnor::app
