// The state that lives as long as the process: every namespace-scope variable
// and every static in a function or class of the extension that is not a
// constant, grouped by kind. For each: where it lives (file and name), what it
// holds, when it is set, whether anything resets it, and what the way out of
// the process does to it, and why.
//
// Nothing includes this header; it declares nothing. It is the one place to
// look before adding state or changing what happens at exit, and the place to
// add a line when state is added.
//
// ---- how the process ends ----------------------------------------------------
//
// 1. Before the interpreter joins its non-daemon threads, threading's exit
//    hooks run the session manager's clean-up at exit (core/session.cpp,
//    clean_up_at_exit): it closes the Zenoh gate, shuts the registered objects
//    down, closes the shared session and keeps it for the process, then waits
//    (bounded) for other threads to leave Zenoh and for Zenoh's daemon callback
//    threads to end.
// 2. The interpreter finalizes. From then on Python 3.13 unwinds a daemon
//    thread that takes the GIL back; the library parks such threads instead
//    (runtime/exit_parking.hpp). Daemon threads, Zenoh's own threads and the
//    worker pool's native threads may still run library code without the GIL.
// 3. exit() runs the C++ static destructors; the OS takes the rest.
//
// What follows from that, for every entry below:
// - A Python reference held in a static is an nb::handle that was kept with
//   rt::keep_for_process (or made by rt::intern or rt::cached_attr, which keep
//   theirs): kept, never released. A static nb::object would be released by
//   its destructor in step 3, after finalization and without the GIL, which
//   ends the process; and a daemon thread may read the static until it parks.
// - A native object that threads may use without the GIL (a gate, a pool, an
//   allocator) is made with `new` and never deleted: such a thread may still
//   be using it in step 3.
// - The few statics with a destructor of their own (the module loggers, the
//   field layouts, the module table, the managers' help texts) are touched
//   only with the GIL, which no thread takes again after step 2. Their
//   destructors free memory only: the Python objects they refer to are
//   handles, and stay kept.
// - Plain values (flags, counters, ids, raw pointers) have nothing to release.
// - thread_local state goes with its thread.
//
// Resets. cleanup_session() and SessionManager.reset() reset none of the
// variables below: they change the manager's own fields, which are Python
// state (last section). After fork() the worker pool is replaced and the exit
// gate closed and marked, in the child; everything else is the parent's copy. A module body that
// runs again (importlib.reload, or an import after the module was taken out of sys.modules) binds
// its variables afresh; what they held before stays kept.
//
// ---- 1. exit and thread machinery --------------------------------------------
//
// runtime/exit_parking.cpp: main_thread_ident (std::atomic<unsigned long>)
//     threading.main_thread().ident, which must_park() tells the main thread
//     by. Set at package import (install_exit_guard); 0 before, when nothing
//     parks. Never reset: a child forked from another thread keeps the
//     parent's, but such a child never finalizes (its process ends with the
//     thread), so must_park() never asks. At exit: read from step 2 on.
//
// runtime/zenoh_gate.cpp: zenoh_gate()::gate, made_gate (DrainGate *)
//     The exit gate every Zenoh call passes (rt::ZenohCall), and the same
//     pointer for the fork handler. Made on first use, which also registers a
//     pthread_atfork handler that closes the gate in every child forked later
//     (Zenoh cannot run there). Closed by the clean-up at exit (step 1) and
//     never opened again: cleanup_session() leaves it open. Never deleted: a
//     Zenoh call that outlasted the bounded wait leaves it whenever it ends,
//     in step 3 included.
// runtime/zenoh_gate.cpp: closer (std::atomic<unsigned long>)
//     The thread that closed the exit gate, which the gate still lets through
//     to clean up; 0 while the gate is open. Set once, by the first close
//     (step 1), and never reset, like the gate it belongs to, but by the fork
//     handler (a forked child has no closer). At exit: nothing (a plain value).
// runtime/zenoh_gate.cpp: forked_child (std::atomic<bool>)
//     Whether this process is a child forked after the gate was made: set by
//     the fork handler, never reset (a grandchild inherits it). The clean-up at
//     exit then leaves everything Zenoh as it is. At exit: nothing.
// runtime/zenoh_gate.cpp: fork_refusal_text (PyObject *, kept)
//     The text of the RuntimeError a Zenoh call gets in such a child, compared
//     by identity to tell that error (rt::is_ordinary). Made by the first
//     refusal there. At exit: nothing (a handle).
//
// runtime/zenoh_gate.cpp: callback_threads()::threads (a list, kept)
//     Zenoh's daemon callback threads, for the clean-up at exit to join. Made
//     on first use; an ended thread is taken out when another is added. At
//     exit: joined (bounded) by wait_for_zenoh_calls, never emptied.
//
// runtime/worker_pool.cpp: WorkerPool::current()::pool (WorkerPool *)
// runtime/worker_pool.cpp: WorkerPool::instance()::registered (bool)
//     The native workers that share heavy jobs (JPEG strips) and the flag
//     that the fork handler is registered. Made on first use, which also
//     registers a pthread_atfork handler that gives a child a new pool (the
//     parent's workers do not exist there; its pool is left as it was). Never
//     deleted: its detached workers, and a job a daemon thread started, may
//     still run in step 3; the workers are left to the OS.
//
// serialization/image/turbojpeg_loader.cpp: compressors()::pool,
//         decompressors()::pool (HandlePool *)
//     Free TurboJPEG handles, at most 2 * kMaxThreads each. Made on first JPEG
//     call. Never deleted, nor are the handles in them: a JPEG call on a daemon
//     or worker thread may still hold a lease in step 3.
//
// serialization/image/opencv_decode.cpp: install_bounded_allocator()::bounded
//         (BoundedAllocator *)
//     OpenCV's default allocator for this process, refusing matrices beyond
//     the limit of the decode under way. Made and installed when
//     tessmir.serialization.image.utils is imported. Never deleted: every
//     matrix it made frees itself through it, on whatever thread and whenever
//     that matrix goes, static destruction included.
//
// ---- 2. per-thread state -----------------------------------------------------
//
// runtime/log.hpp: OperationScope::current_ (thread_local const Operation *)
//     The Python-level operation running on this thread, which log records
//     name. Set and restored by each call of a function made by
//     rt::ClassBuilder.
// serialization/image/opencv_decode.cpp: decode_limit (thread_local size_t)
//     The byte limit of the OpenCV decode under way on this thread; 0 outside.
// serialization/zlib_stream.cpp: Inflater::run()::scratch (thread_local,
//         64 KiB)
//     Where inflated bytes that are only counted are written.
// All three go with their thread.
//
// ---- 3. module namespaces, loggers and the module table ----------------------
//
// rt::ModuleGlobals (the module's namespace, kept; looked up at call time so
// that tests and users can patch module attributes). Bound by the module
// body; never reset; at exit nothing (a handle):
//     api/convenience.cpp, api/publisher.cpp, api/service.cpp,
//     api/subscriber.cpp, core/config.cpp, core/env_vars.cpp, core/session.cpp,
//     patterns/manager.cpp, patterns/node.cpp, serialization/basic.cpp,
//     serialization/numpy_serializer.cpp: globals;
//     serialization/image/utils.cpp: utils_globals (where _JPEG_ENCODER is
//     read at call time);
//     utils/rate_limiter.cpp: rate_limiter_globals (also read by the periodic
//     executor).
//
// rt::ModuleLogger (the module's namespace and the emitter's code object,
// kept, and one emitter function per call site, made at its first line and
// kept; see runtime/log.hpp). Bound by the module body; a line logged before
// is dropped. Never reset. At exit: destroyed in step 3 (its map of call
// sites); the emitters stay kept:
//     api/publisher.cpp, api/service.cpp, api/subscriber.cpp,
//     core/session.cpp, patterns/manager.cpp, patterns/node.cpp,
//     serialization/base.cpp, serialization/image/depth.cpp,
//     serialization/image/rgb.cpp, serialization/image/utils.cpp: log;
//     utils/rate_limiter.cpp: rate_limiter_log (periodic_executor.cpp's `log`
//     is a reference to it).
//
// runtime/registry.cpp: entries()::table (std::map)
//     Every module body by dotted name. Filled by the TESSMIR_MODULE
//     registrars during the extension's static initialisation, before any
//     import. At exit: destroyed in step 3 (only the finder reads it, with
//     the GIL).
// runtime/registry.cpp: extension_origin (handle, kept)
//     The extension's file, the origin of every submodule's spec. Set at
//     package import.
//
// ---- 4. interned names -------------------------------------------------------
//
// Attribute names interned once (rt::intern) for hot paths. Kept; never
// reset; at exit nothing (handles).
//     The `Names names` table of the module, set by field name in the module
//     body: api/convenience.cpp, api/publisher.cpp, api/service.cpp,
//     api/subscriber.cpp, patterns/manager.cpp, patterns/node.cpp,
//     utils/periodic_executor.cpp, utils/precise_wait.cpp,
//     utils/rate_limiter.cpp (the last three when tessmir.utils.rate_limiter
//     is imported).
//     serialization/base.cpp: codec_names (the codecs' names) and
//     basic_module, numpy_module, rgb_module (the codec modules' names), made
//     on the first resolution of the codecs.
//     Statics made on first use: runtime/threads.cpp start_thread()::start;
//     api/zenoh_calls.hpp declare_with_callback()::daemon and ::name;
//     api/class_members.hpp add_enter_exit()::shutdown,
//     add_context_manager()::shutdown;
//     api/service.cpp reply_error_text()::payload_name, query()::keywords
//     (the tuple of keyword names of session.get).
//
// ---- 5. hot-path lookups -----------------------------------------------------
//
// rt::NativeAttribute and rt::NativeMethod (runtime/attrs.hpp): an interned
// name, set by the module body, and the attribute found on Zenoh's class with
// the class itself, both kept, taken on first use and taken afresh when
// another class or a new version of the class comes by. The pair found before
// stays kept, since a call on another thread may still be using it. At exit
// nothing (handles and raw pointers):
//     api/publisher.cpp: put_method;
//     api/subscriber.cpp: payload_of, to_bytes;
//     api/service.cpp: query_payload_of, sample_payload_of, ok_of, to_bytes,
//     reply_to.
//
// rt::FieldLayout (runtime/attrs.hpp): the interned names of the fields a hot
// path reads, the library's classes and the last 16 subclasses seen, by address
// (no reference: the classes live in their module namespaces, kept), and
// whether each may be read directly. Names and classes set by the module body;
// a class is checked again when its version changes. At exit: destroyed in
// step 3 (its vectors):
//     api/publisher.cpp: layout; api/subscriber.cpp: layout;
//     api/service.cpp: service_layout, client_layout.
//
// ---- 6. Python objects of other packages, taken once -------------------------
//
// Looked up once instead of on every call, where tests and users do not patch
// them (what they patch is read at call time through ModuleGlobals). Kept;
// never reset; at exit nothing (handles).
//     runtime/numpy_api.cpp: numpy_module (numpy, on first use) and
//     tessmir_numpy_api (numpy/arrayobject.h's PyArray_API: NumPy's C API
//     table, set by rt::numpy_api() on first use; it points into NumPy's
//     extension module, which is never unloaded), with the NumPy version
//     import_array() sets beside it (tessmir_numpy_apiPyArray_RUNTIME_VERSION,
//     a plain value).
//     runtime/registry.cpp: import()::import_module (importlib.import_module).
//     runtime/lock.cpp: new_py_lock()::lock_type (threading.Lock) and
//     thread_lock_calls()::calls (const once made, on the first lock taken:
//     threading.Lock's type and C functions, two names and two argument
//     tuples, and whether the lock's layout may be used directly).
//     runtime/log.cpp: ModuleLogger::emitter()::function_type
//     (types.FunctionType).
//     runtime/threads.cpp: start_thread()::thread_type (threading.Thread).
//     runtime/zenoh_gate.cpp: refuse_zenoh_call()::zenoh_error (zenoh.ZError).
//     runtime/pyclass.cpp: evaluated_default()::modules (sys.modules) and
//     ::literal_eval (ast.literal_eval), inspect_signature()::inspect.
//     api/zenoh_calls.hpp: declare_with_callback()::current_thread and
//     ::enumerate (threading's); api/class_members.hpp add_property()::property
//     (builtins.property).
//     core/session.cpp: choose_config()::path_like (os.PathLike).
//     core/config.cpp: config_file_path()::path_like, ::path (pathlib.Path),
//     ::fsdecode (os.fsdecode).
//     serialization/base.cpp: struct_unpack (struct.unpack), uint8_dtype
//     (numpy.uint8); set by the module body.
//     serialization/image/ndarray.cpp: np_ndarray, np_empty,
//     np_ascontiguousarray; on first use.
//     serialization/object_stream_errors.hpp: unpickling_error()::type
//     (pickle.UnpicklingError).
//     serialization/object_stream_admitted.cpp: numpy_names_loaded (a
//     NumpyNames made with `new`, never deleted: the NumPy names an object
//     stream may rebuild, loaded by the first stream that names one of them).
//     serialization/zlib_stream.cpp: zlib_error()::type (zlib.error).
//     utils/precise_wait.cpp: native_perf_counter_ns, native_perf_counter,
//     native_sleep (time's own, to tell them from substitutes); set when
//     tessmir.utils.rate_limiter is imported.
//
// ---- 7. the library's own objects, made once ---------------------------------
//
// Classes, functions and values of the library's own, made once, that C++
// calls or compares with directly. Kept; never reset (SessionManager.reset() leaves the
// class as it is); at exit nothing (handles).
//     core/session.cpp: manager_class (SessionManager).
//     core/constants.cpp: unset_marker (UNSET).
//     api/service.cpp: call_routine (the target of call_async's threads).
//     serialization/base.cpp: native_serialize_auto, native_deserialize_auto,
//     members (SerializationType's members), type_bytes (each kind's type
//     byte), empty_bytes; set by the module body. originals (the basic and
//     array codecs as their modules made them), set when
//     tessmir.serialization is imported. encode_with()::quality, ::jpeg,
//     ::rgb and deserialize_auto()::rgb (argument values), on first use.
//     serialization/image/rgb.cpp: native_serialize, native_deserialize.
//     serialization/image/turbojpeg_class.cpp: native_encoder_type (the
//     TurboJPEG class; unset when the library cannot start TurboJPEG).
//     Message classes of the protobuf modules: serialization/image/rgb.cpp
//     rgb_image_class, serialization/image/depth.cpp depth_image_class,
//     serialization/imu.cpp imu_class, serialization/lidar.cpp scan_class.
//     runtime/pyclass.cpp: function_type()::type (tessmir.function) and
//     method_type()::type (tessmir.method_descriptor), made on first use.
//     runtime/attrs.hpp: rt::one()::value (the int 1, immortal).
//     The classes' descriptions (api/lifecycle.hpp, ObjectDescription: the
//     module's logger and namespace, the interned field names, the session
//     manager's method names, the undeclaration and the texts), filled in by
//     the module body: api/publisher.cpp publisher_object,
//     api/subscriber.cpp subscriber_object, api/service.cpp service_object
//     and client_object. Plain values and handles; at exit nothing.
//     patterns/manager.cpp: kept_text()::texts (std::deque of the managers'
//     help texts, made by the module body; destroyed in step 3).
//
// ---- 8. caches that change while the process runs ----------------------------
//
// serialization/base.cpp, the automatic codec's view of its codec modules
// (see the comment there). Set by the codec's first call; never reset:
//     generation (std::atomic<uint64_t>): bumped by the dict watcher and by
//     remember_codecs; a kept resolution from an older generation is not used.
//     watcher, watcher_failed, modules_dict: the dict watcher's id, whether
//     none could be had, and the sys.modules it watches. The library never
//     clears the watcher: its callback only bumps the generation, which is
//     safe at any time, finalization's clearing of sys.modules and of the
//     modules' namespaces included.
//     cached_resolution (Resolution *): the last resolution that can be trusted until the
//     next change, holding the three modules and the codecs read from them.
//     Replaced when a call resolves afresh; the old one goes when no call
//     holds it, except on a thread that must park, which leaves it to the
//     process's end. At exit: never released.
//     unreadable_streams: the types whose object streams were read back once
//     (a dict made on first use, kept; at most 4096 types, each kept by it).
//
// Members of entries above change too: a ModuleLogger's emitters, a
// FieldLayout's subclasses, a NativeAttribute's class and attribute.
//
// ---- 9. read once from the machine or the environment ------------------------
//
// Never read again, and not reset after fork; at exit nothing (plain values).
//     runtime/worker_pool.cpp: hardware_threads()::n (const: the processors
//     this process may run on, capped at kMaxThreads; on first use).
//     serialization/image/turbojpeg_loader.cpp: tj()::loaded (const: the
//     TurboJPEG functions, from libturbojpeg opened when
//     tessmir.serialization.image.utils is imported, which asks whether
//     TurboJPEG is available; the library is never closed, and is left to the
//     OS).
//     serialization/image/jpeg_checks.cpp: limits()::value (const: the
//     OPENCV_IO_MAX_IMAGE_* limits, read from the environment when the first
//     JPEG file is checked; a later change of the environment is not seen).
//     utils/precise_wait.cpp: main_thread_ident (the thread whose long waits
//     are cut into slices so that signal handlers run; set when
//     tessmir.utils.rate_limiter is imported. A child forked from another
//     thread keeps the parent's, so waits on its new main thread are not
//     sliced).
//
// ---- process-wide state that is not a variable of ours -----------------------
//
// - The session manager, in Python objects: SessionManager._instance and
//   _lock, tessmir.core.session._session_manager, and the manager's fields
//   (_session, _config, _reference_count, _session_lock, the three
//   registries). cleanup_session() shuts the registered objects down and
//   closes and forgets the session; reset() also detaches the instance. At
//   exit step 1 closes the session and keeps it for the process (objects made
//   on it may still hold it, and dropping a Zenoh session gives the GIL up
//   inside Zenoh, on whatever thread drops the last reference).
// - tessmir.serialization.image.utils._JPEG_ENCODER: the shared TurboJPEG
//   encoder (None without TurboJPEG), set at import, read at call time.
// - Registrations made once: the module finder at the front of sys.meta_path,
//   the exception translator that parks unwound threads (install_exit_guard),
//   the exit hooks of each SessionManager instance (threading's exit hooks, or
//   atexit), the dict watcher, the worker pool's and the exit gate's pthread_atfork handlers, and
//   OpenCV's default allocator.
// - Heap objects never freed that no variable names: the Operation records of
//   the library's functions (rt::new_operation), which log records may name
//   until the process ends.
// - Per-object state (each publisher's put gate, each subscriber's or
//   service's shutdown gate, in capsules in their fields; a periodic
//   executor's worker's mark of the worker it replaced, an attribute of its
//   thread let go once every earlier worker has ended) belongs to the
//   object, not the process.
//
// Not listed: constants (constexpr, const tables, the node's `Kind`s and the
// managers' `TopicKind`s), the C API tables that are non-const only because
// the C API takes them so (module.cpp's tessmir_def, whose header the
// interpreter fills once at load, and tessmir_slots; pyclass.cpp's
// function_* and method_* tables, their two type recipes and the attribute
// names they point to), the protobuf descriptors generated at build time, and
// the empty registrar objects TESSMIR_MODULE defines.
//
// To check this list after a change, build, then list the data symbols and
// the guards of statics (a static the compiler folds away leaves its guard)
// of the extension's object files, and the statics with a destructor:
//   cd build/cp313-cp313-linux_x86_64/CMakeFiles/tessmir.dir
//   for o in $(find src -name '*.o' | sort); do
//     nm -C "$o" | sed -n 's/^[0-9a-f]* [bBdDuVv] \(guard variable for \)\{0,1\}//p' |
//       sed "s|^|${o%.cpp.o}: |"; done |
//     grep -E '^[^:]+: (\(anonymous namespace\)::|tessmir)' | grep -v registrar | sort -u
//   for o in $(find src -name '*.o' | sort); do objdump -dr "$o" | grep -B4 __cxa_atexit |
//     grep -oE 'R_X86_64_PC32\s+\S+' | sed -E 's/^\S+\s+(\.bss\.)?//; s/[-+]0x[0-9a-f]+$//' |
//     c++filt | sed "s|^|${o%.cpp.o}: |"; done | sort -u
#pragma once
