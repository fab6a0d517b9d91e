// copy_tree: a task's working copy of a directory, made in the kernel without the lock.
#include <Python.h>

#include <climits>

#include "module/bindings.hpp"
#include "sys/copy_tree.hpp"

namespace quorvel {

// The arguments become native strings and an int while the lock is held, the copy runs without it,
// and the counts or the error become Python objects once it is held again.
void bind_copy_tree(py::module_& m) {
    m.def(
        "copy_tree",
        [](py::object src, py::object dest, bool reflink, py::object threads_arg) {
            const std::string from = fs_path(src, "copy_tree src"), to = fs_path(dest, "copy_tree dest");
            int threads = 0;  // as many as pay
            if (!threads_arg.is_none()) {
                // True is an int to Python and would otherwise pass as one thread, so bool is
                // refused by name.
                if (!py::isinstance<py::int_>(threads_arg) || py::isinstance<py::bool_>(threads_arg))
                    throw py::type_error("copy_tree threads must be None or an int, not " +
                                         py::str(py::type::handle_of(threads_arg).attr("__name__")).cast<std::string>());
                py::int_ count = threads_arg.cast<py::int_>();
                if (count < py::int_(1)) throw py::value_error("copy_tree threads must be at least 1");
                // A count such as 2**40 does not fit an int, so it is clamped instead of failing
                // in the cast. The cast itself sees only 1 to INT_MAX.
                threads = count > py::int_(INT_MAX) ? INT_MAX : count.cast<int>();  // the copy takes at most 64
            }
            sys::CopyCounts counts;
            try {
                // The release lives inside the try block, so unwinding takes the lock back before
                // the handler runs and makes Python objects. Nothing between here and the end of
                // the block may touch one.
                py::gil_scoped_release unlocked;
                counts = sys::copy_tree(from, to, reflink, threads);
            } catch (const sys::CopyError& e) {
                // The path is decoded the way Python decodes file names, so odd bytes survive into
                // the exception. The call returns a new reference, hence the steal; null means
                // that Python has already set an error.
                py::object path = py::reinterpret_steal<py::object>(
                    PyUnicode_DecodeFSDefaultAndSize(e.path().data(), static_cast<Py_ssize_t>(e.path().size())));
                if (!path) throw py::error_already_set();
                // OSError(errno, text, filename) picks the subclass of the errno (FileExistsError, ...).
                PyErr_SetObject(PyExc_OSError, py::make_tuple(e.err(), e.what(), path).ptr());
                throw py::error_already_set();
            }
            py::dict out;
            out["files"] = counts.files;
            out["directories"] = counts.directories;
            out["symlinks"] = counts.symlinks;
            out["skipped"] = counts.skipped;
            out["bytes"] = counts.bytes;
            out["cloned"] = counts.cloned;
            return out;
        },
        py::arg("src"), py::arg("dest"), py::kw_only(), py::arg("reflink") = true, py::arg("threads") = py::none(),
        "Copy the directory tree src to dest, which must not exist yet: each file by reflink where the\n"
        "filesystem shares blocks (unless reflink=False), else by a copy in the kernel; never by hard link.\n"
        "Links inside the tree are copied as links and never followed; modes and times are kept. An entry\n"
        "that vanishes meanwhile is skipped, as are sockets and devices. Returns the counts: files,\n"
        "directories, symlinks, skipped, bytes, cloned. Raises OSError naming the path a step failed on;\n"
        "what was copied until then stays. The files are copied on up to `threads` threads (None: one a\n"
        "core, at most 4; 1: this thread alone) once the tree has enough of them to pay for the threads.");
}

}  // namespace quorvel
