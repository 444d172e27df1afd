// The native half of the Python package: numpy arrays to and from the
// library, every argument checked under its Python name, and the long calls
// run without the GIL. The public functions, their defaults and their
// documentation are in kaven/__init__.py; these take every argument
// positionally.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <kaven/kaven.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// Gives the class name alone, without its module, for the TypeError messages below: a
// numpy.float64 argument is reported as "float64".
std::string typeName(py::handle value) {
  return py::str(py::type::handle_of(value).attr("__name__"));
}

// The repr keeps a str in its quotes, so a refused '5' can be told from a refused 5 in the
// message.
std::string reprOf(py::handle value) {
  return py::repr(value);
}

std::string textOf(py::handle value) {
  return py::str(value);
}

// ---- arguments ----

// A Python integer as one number: bools are refused, numpy integers taken.
py::object integerObject(py::handle value, const char* name) {
  // bool is a subclass of int and would pass PyIndex_Check, so it is turned away first. A float
  // has no __index__, so 2.0 is refused as well rather than truncated.
  if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
    throw py::type_error(std::string(name) + " must be an integer, not " + typeName(value));
  }
  // PyNumber_Index returns a new reference, hence the steal. The __index__ of a caller's class can
  // raise, and that exception goes on to the caller unchanged.
  auto number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!number) {
    throw py::error_already_set();
  }
  return number;
}

// Returns the exception rather than throwing it, so that the throw stands at each call site. The
// message quotes the caller's own object, not the converted integer.
py::value_error outOfRange(py::handle value, const char* name, const std::string& range) {
  return py::value_error(std::string(name) + " must be " + range + ", not " + reprOf(value));
}

std::uint64_t unsignedArgument(py::handle value, const char* name, std::uint64_t max) {
  const py::object number = integerObject(value, name);
  const unsigned long long result = PyLong_AsUnsignedLongLong(number.ptr());
  // The value -1 cast to unsigned is both the error return and the legitimate 2^64 - 1, which
  // generateSprays allows as a seed. Only PyErr_Occurred tells the two apart.
  if ((result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) || result > max) {
    // Python's OverflowError has to go before outOfRange calls repr, since Python code must not
    // run with an exception already set.
    PyErr_Clear();  // negative or too large
    throw outOfRange(value, name, "0 to " + std::to_string(max));
  }
  return result;
}

std::int64_t signedArgument(py::handle value, const char* name, std::int64_t min,
                            std::int64_t max) {
  const py::object number = integerObject(value, name);
  int overflow = 0;
  // Integers beyond 64 bits are reported through overflow, with no Python exception set, so there
  // is nothing to clear here, unlike in unsignedArgument.
  const long long result = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (overflow != 0 || result < min || result > max) {
    throw outOfRange(value, name, std::to_string(min) + " to " + std::to_string(max));
  }
  return result;
}

// max_pixels: as the command line's -maxpixels takes it.
std::uint64_t maxPixelsArgument(py::handle value) {
  return static_cast<std::uint64_t>(
      signedArgument(value, "max_pixels", 1, std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t countArgument(py::handle value, const char* name) {
  return static_cast<std::uint32_t>(
      unsignedArgument(value, name, std::numeric_limits<std::uint32_t>::max()));
}

// spp and pps: a window of no sprays, or of sprays of no points, sees
// nothing of the picture, so 0 is refused as a slope outside 1..128 is.
std::uint32_t windowArgument(py::handle value, const char* name, const char* whyNotZero) {
  constexpr std::int64_t largest = std::numeric_limits<std::uint32_t>::max();
  // Zero is tested first only to give its own reason in the message; negative and oversized values
  // get the ordinary range message from signedArgument. The comparison is made between Python
  // integers, so a huge one cannot overflow here.
  if (integerObject(value, name).equal(py::int_(0))) {
    throw py::value_error(std::string(name) + " must be 1 to " + std::to_string(largest) +
                          ", not 0: " + whyNotZero);
  }
  return static_cast<std::uint32_t>(signedArgument(value, name, 1, largest));
}

// Takes the truth of any object, as Python's if does, not just bools. Asking can itself raise: a
// numpy array of several elements has no single truth value, and its ValueError is passed on.
bool flagArgument(py::handle value) {
  const int truth = PyObject_IsTrue(value.ptr());
  if (truth < 0) {
    throw py::error_already_set();
  }
  return truth != 0;
}

// None stays apart from every number: it gives an empty optional, while 0 is an ordinary seed.
std::optional<std::uint32_t> seedArgument(py::handle value) {
  if (value.is_none()) {
    return std::nullopt;
  }
  return countArgument(value, "seed");
}

// The results to write, as the command line's -methods names them: None for
// all three, a str ("KAVEN", "ace,rsr") or an iterable of names, any case.
kaven::Methods methodsArgument(py::handle value) {
  if (value.is_none()) {
    return {};
  }
  std::vector<std::string> names;
  // Splits one str at its commas and appends the pieces to names: "ace,rsr" gives "ace" and "rsr".
  // Nothing is trimmed or dropped, so "ace, rsr" yields " rsr" and "ace," yields an empty name,
  // both refused by the loop that matches names. Items of an iterable pass through here too, so
  // ["ace,rsr"] works as well.
  const auto add = [&](py::handle item) {
    if (!PyUnicode_Check(item.ptr())) {
      throw py::type_error("methods must be names of methods (str), not " + typeName(item));
    }
    const std::string text = item.cast<std::string>();
    for (std::size_t start = 0;;) {
      const std::size_t comma = text.find(',', start);
      // When no comma is left, npos as the length takes the rest of the text.
      names.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
      if (comma == std::string::npos) {
        break;
      }
      start = comma + 1;
    }
  };
  // A str is itself iterable, so it must be caught before the general case, or "ACE" would be read
  // as the names A, C and E.
  if (PyUnicode_Check(value.ptr())) {
    add(value);
  } else {
    py::iterator items;
    // Only a failure to start iterating is turned into the message about methods. An exception
    // raised later, while the items are produced, reaches the caller as it is.
    try {
      items = py::iter(value);
    } catch (py::error_already_set&) {
      throw py::type_error("methods must be None, a str or an iterable of str, not " +
                           typeName(value));
    }
    for (py::handle item : items) {
      add(item);
    }
  }
  // Starts with nothing chosen, unlike the default Methods returned for None. Each name only sets
  // its flag, so repeats and order make no difference.
  kaven::Methods methods{false, false, false};
  for (const std::string& given : names) {
    // The upper-case form is a copy, so that the error message can show the name as it was given.
    std::string name = given;
    for (char& c : name) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (name == "KAVEN") {
      methods.kaven = true;
    } else if (name == "ACE") {
      methods.ace = true;
    } else if (name == "RSR") {
      methods.rsr = true;
    } else {
      throw py::value_error("methods must name KAVEN, ACE or RSR, not " + reprOf(py::str(given)));
    }
  }
  // Reached with no flag set when the iterable was empty; a wrong name has thrown already.
  if (!methods.kaven && !methods.ace && !methods.rsr) {
    throw py::value_error("methods must name at least one of KAVEN, ACE and RSR");
  }
  return methods;
}

// A file name as the operating system takes it: str, bytes or os.PathLike.
std::string pathArgument(py::handle value, const char* name) {
  // Yields a str or a bytes object, calling __fspath__ where there is one. A str is then encoded
  // to the file system's bytes, while bytes are taken as they come.
  auto path = py::reinterpret_steal<py::object>(PyOS_FSPath(value.ptr()));
  if (!path) {
    PyErr_Clear();
    throw py::type_error(std::string(name) + " must be a path (str, bytes or os.PathLike), not " +
                         typeName(value));
  }
  if (PyUnicode_Check(path.ptr())) {
    path = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(path.ptr()));
    if (!path) {
      throw py::error_already_set();
    }
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  // With a size requested, this call accepts bytes that contain NULs, so they are looked for
  // separately below. Left in, a NUL would end the name early wherever it is used as a C string.
  if (PyBytes_AsStringAndSize(path.ptr(), &data, &size) != 0) {
    throw py::error_already_set();
  }
  // Copies the bytes, because data points into path, which is released on return. The callers also
  // need a string they can use without the GIL.
  std::string text(data, static_cast<std::size_t>(size));
  if (text.find('\0') != std::string::npos) {
    throw py::value_error(std::string(name) + " must not contain a NUL character");
  }
  if (text.empty()) {
    throw py::value_error(std::string(name) + " must not be empty");
  }
  return text;
}

// The reverse of pathArgument's encoding: a name that came in as str goes back out through the
// same file system codec.
py::str pathObject(const std::string& path) {
  auto text = py::reinterpret_steal<py::str>(
      PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
  if (!text) {
    throw py::error_already_set();
  }
  return text;
}

// Warnings as str, decoded as paths are: bytes of a file name that are not
// UTF-8 come back as surrogates.
py::list linesObject(const std::vector<std::string>& lines) {
  py::list list;
  for (const std::string& line : lines) {
    // PyList append takes its own reference, so the new one from the decoder is stolen into an
    // object that drops it after the append.
    PyObject* text =
        PyUnicode_DecodeFSDefaultAndSize(line.data(), static_cast<Py_ssize_t>(line.size()));
    if (text == nullptr) {
      throw py::error_already_set();
    }
    list.append(py::reinterpret_steal<py::object>(text));
  }
  return list;
}

// The paths of the three outputs, None for a method not chosen.
py::tuple pathsObject(const std::array<std::string, 3>& paths) {
  py::tuple result(3);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // An empty string marks a method that was not chosen. Both arms are made py::object because
    // the conditional needs one common type.
    result[i] = paths[i].empty() ? py::object(py::none()) : py::object(pathObject(paths[i]));
  }
  return result;
}

// A picture as numpy holds it: row 0 at the top, H x W grey, H x W x 2 grey
// and alpha (Pillow's "LA"), H x W x 3 or 4 colour (and alpha), uint8 or
// uint16. A view of the caller's pixels when
// each row's pixels are packed, whatever the row stride; a packed copy
// otherwise.
struct ImageArgument {
  // Must live as long as view is used. It may be the caller's own array, or a converted copy that
  // nothing else refers to.
  py::array array;  // holds the pixels the view shows
  kaven::ImageView view;
  // The sample type after any change of byte order. correct compares the dtype asked for with this
  // one.
  py::dtype dtype;
};

ImageArgument imageArgument(py::handle value, const char* name) {
  // Also takes whatever numpy can turn into an array, such as nested lists. Those usually become
  // int64 and are then refused by the sample type check.
  py::array array = py::array::ensure(value);
  if (!array) {
    throw py::type_error(std::string(name) + " must be a numpy array, not " + typeName(value));
  }
  const py::dtype dtype = array.dtype();
  const char kind = dtype.kind();
  const auto sampleBytes = static_cast<unsigned>(dtype.itemsize());
  // Kind 'u' is unsigned integers only, so bool and signed arrays are refused, even int8 with its
  // fitting size.
  if (kind != 'u' || (sampleBytes != 1 && sampleBytes != 2)) {
    std::string message =
        std::string(name) + " must be an array of uint8 or uint16, not " + textOf(dtype);
    if (kind == 'f') {
      message +=
          " (scale floating-point pixels to integers first, e.g. "
          "(a * 255).round().astype(numpy.uint8))";
    }
    throw py::type_error(message);
  }
  // The view has no field for byte order, so big-endian samples on a little-endian machine must be
  // converted before their address is taken. One-byte samples have no order to fix.
  if (sampleBytes == 2 && !dtype.attr("isnative").cast<bool>()) {
    array = py::array_t<std::uint16_t>::ensure(array);  // the samples in native byte order
    if (!array) {
      throw py::error_already_set();
    }
  }
  const py::dtype native = array.dtype();
  const auto ndim = array.ndim();
  const unsigned channels = ndim == 3 ? static_cast<unsigned>(array.shape(2)) : 1;
  if ((ndim != 2 && ndim != 3) || (ndim == 3 && (channels < 2 || channels > 4))) {
    throw py::value_error(std::string(name) +
                          " must be H x W (grey), H x W x 2 (grey and alpha), H x W x 3 (RGB) or "
                          "H x W x 4 (RGBA), not " +
                          textOf(array.attr("shape")));
  }
  const py::ssize_t height = array.shape(0);
  const py::ssize_t width = array.shape(1);
  constexpr auto most = static_cast<py::ssize_t>(std::numeric_limits<std::uint32_t>::max());
  if (height == 0 || width == 0 || height > most || width > most) {
    throw py::value_error(std::string(name) + " must have 1 to " + std::to_string(most) +
                          " rows and columns, not shape " + textOf(array.attr("shape")));
  }
  // A 16-bit RGBA pixel, for instance, takes 4 * 2 = 8 bytes, and a row of 100 of them 800.
  const py::ssize_t pixelBytes = static_cast<py::ssize_t>(channels * sampleBytes);
  const py::ssize_t rowBytes = width * pixelBytes;
  // Decides whether the view can describe the array as it lies. The pixels of a row and the
  // samples of a pixel must touch, and rows must not overlap; the gap between rows is free. So the
  // crop a[:, :50] is viewed in place, while a[:, ::2] has twice the pixel stride and is copied.
  // Strides along an axis of length 1 are never stepped and may hold anything, so width and height
  // of 1 skip their tests.
  const auto packedRow = [&](const py::array& a) {
    return (width == 1 || a.strides(1) == pixelBytes) &&
           (ndim == 2 || a.strides(2) == static_cast<py::ssize_t>(sampleBytes)) &&
           (height == 1 || std::abs(a.strides(0)) >= rowBytes);
  };
  if (!packedRow(array)) {
    array = py::array::ensure(array, py::array::c_style);
    if (!array) {
      throw py::error_already_set();
    }
  }
  // For a single row numpy's stride means nothing, so the packed size stands in for it.
  const py::ssize_t rowStride = height == 1 ? rowBytes : array.strides(0);
  // Taken only now, since the conversions above may have replaced the array and its memory. This
  // is the address of the top row, which for a negative stride is the highest row in memory.
  const auto* first = static_cast<const std::byte*>(array.data());
  kaven::ImageView view;
  view.width = static_cast<std::uint32_t>(width);
  view.height = static_cast<std::uint32_t>(height);
  view.channels = channels;
  view.bitsPerSample = 8 * sampleBytes;
  view.rowStride = rowStride < 0 ? -rowStride : rowStride;
  // Rows that run backwards in memory start at the picture's bottom row.
  view.topRowFirst = rowStride >= 0;
  // The view wants the lowest address. With 4 rows and a stride of -150, the top row is at first
  // and the bottom one at first - 450, so pixels is first - 450, rowStride is 150 and topRowFirst
  // is false.
  view.pixels = rowStride >= 0 ? first : first + (height - 1) * rowStride;
  // Moving the array hands over the reference to the numpy object, not its pixels, so the pointer
  // in view stays valid.
  return ImageArgument{std::move(array), view, native};
}

// The reference points into the Python object, with no copy made. The arguments of the running
// call keep that object alive, also while the GIL is released.
const kaven::Sprays& spraysArgument(py::handle value) {
  try {
    return value.cast<const kaven::Sprays&>();
  } catch (const py::cast_error&) {
    throw py::type_error(
        "sprays must be a kaven.Sprays (from kaven.sprays, kaven.load_sprays or "
        "kaven.Sprays.from_array), not " +
        typeName(value));
  }
}

// ---- results ----

// The image's memory becomes the array's, without a copy: the array's base
// is a capsule that owns whatever holds the image (the image itself, or the
// picture file it was read into).
template <typename Owner>
py::array arrayOf(Owner owned, const kaven::Image& (*imageOf)(const Owner&)) {
  // The owner is put on the heap before anything is asked of it, because the capsule needs an
  // address that stays put. The pixel pointer and sizes below are therefore read from its final
  // place and not from the moved-from argument.
  auto owner = std::make_unique<Owner>(std::move(owned));
  const kaven::Image& image = imageOf(*owner);
  const py::ssize_t channels = image.channels();
  const py::ssize_t sampleBytes = image.bitsPerSample() / 8;
  const py::dtype dtype = image.bitsPerSample() == 64   ? py::dtype::of<double>()
                          : image.bitsPerSample() == 16 ? py::dtype::of<std::uint16_t>()
                                                        : py::dtype::of<std::uint8_t>();
  // The image's own row stride is passed on, so padded rows need no repacking. A 16-bit RGB image
  // gives strides of rowStride, 6 and 2; a grey one gives a two-dimensional array with no channel
  // axis.
  std::vector<py::ssize_t> shape{image.height(), image.width()};
  std::vector<py::ssize_t> strides{static_cast<py::ssize_t>(image.rowStride()),
                                   channels * sampleBytes};
  if (channels != 1) {
    shape.push_back(channels);
    strides.push_back(sampleBytes);
  }
  // The owner is the capsule's alone, so its pixels may be written through
  // the array although the picture file hands them out as const.
  auto* const pixels = const_cast<std::byte*>(image.bytes().data());
  // Until the capsule exists, the unique_ptr frees the owner if something throws; once it does,
  // the capsule's destructor will. The release must follow directly, or both would delete it. If
  // making the array then fails, dropping base still frees the memory.
  const py::capsule base(owner.get(),
                         [](void* held) { std::unique_ptr<Owner>(static_cast<Owner*>(held)); });
  owner.release();  // the capsule's now
  return py::array(dtype, std::move(shape), std::move(strides), pixels, base);
}

const kaven::Image& itself(const kaven::Image& image) {
  return image;
}

const kaven::Image& imageOfFile(const kaven::PictureFile& file) {
  return file.image();
}

// For a bare image, which is its own owner. readFile uses the template directly, since there the
// pixels belong to a PictureFile.
py::array arrayOf(kaven::Image image) {
  return arrayOf<kaven::Image>(std::move(image), &itself);
}

// ---- errors ----

void setError(const kaven::Error& error) {
  switch (error.code()) {
    case kaven::Error::Code::invalidArgument:
      PyErr_SetString(PyExc_ValueError, error.what());
      return;
    case kaven::Error::Code::outOfMemory:
      PyErr_SetString(PyExc_MemoryError, error.what());
      return;
    case kaven::Error::Code::file: {
      // An OSError made of errno, strerror and filename shows only those;
      // kaven.FileError shows the library's message, which says more, and
      // carries the three beside it.
      py::object type = py::reinterpret_borrow<py::object>(PyExc_OSError);
      // FileError is looked up at the time of the error, not when the module loads, when the
      // package may still be in the middle of importing this module. If the lookup fails, plain
      // OSError serves, and it takes the same attributes.
      try {
        type = py::module_::import("kaven").attr("FileError");
      } catch (py::error_already_set&) {
      }
      // With a single argument OSError keeps the message as given and leaves errno and filename
      // unset, so they are filled in as attributes, each only when the library supplied it.
      py::object exception = type(error.what());
      if (!error.path().empty()) {
        exception.attr("filename") = pathObject(error.path());
      }
      if (error.systemError() != 0) {
        exception.attr("errno") = error.systemError();
        exception.attr("strerror") = std::generic_category().message(error.systemError());
      }
      PyErr_SetObject(type.ptr(), exception.ptr());
      return;
    }
    case kaven::Error::Code::cancelled:
      PyErr_SetString(PyExc_KeyboardInterrupt, error.what());
      return;
  }
  // Reached for a code that no case above names.
  PyErr_SetString(PyExc_RuntimeError, error.what());
}

// ---- long calls ----

// One library call that may take minutes, made on a thread of its own. The
// calling thread waits without the GIL, and every few milliseconds takes it
// to run Python's signal handlers (which only the main thread can): an
// exception from one (KeyboardInterrupt on Ctrl-C), or from the caller's
// progress callable, stops the filter within a row and is raised in place
// of the result.
class LongCall {
 public:
  explicit LongCall(py::object progress) : progress_(std::move(progress)) {}

  // The library's progress callback; the library calls it from its own
  // threads, one call at a time.
  kaven::Progress progress() {
    // The callback holds this, so it must not be called once the LongCall is gone. run joins its
    // thread before returning, which ends the library call by then.
    return [this](std::uint32_t rowsDone, std::uint32_t rows) { return rowDone(rowsDone, rows); };
  }

  // May throw the pending Python exception or whatever the call threw; otherwise returns the
  // call's result. It is meant for one use per object, as done_, stop_ and pending_ are never
  // reset.
  template <typename Call>
  auto run(Call call) -> decltype(call()) {
    using Result = decltype(call());
    // An optional lets the worker construct the result in place, with no need for a default
    // constructor.
    std::optional<Result> result;
    std::exception_ptr failure;
    {
      // Without this release the worker could never take the GIL for the progress callable, and
      // other Python threads would stand still. The scope ends before pending_ is looked at, so
      // that is done with the GIL held again.
      py::gil_scoped_release released;
      const auto body = [&] {
        // An exception leaving a thread's function would end the process, so it is stored and
        // rethrown on the calling thread.
        try {
          result.emplace(call());
        } catch (...) {
          failure = std::current_exception();
        }
      };
      std::unique_lock lock(mutex_);
      std::thread worker;
      try {
        worker = std::thread([&] {
          body();
          const std::lock_guard finished(mutex_);
          done_ = true;
          wake_.notify_one();
        });
      } catch (const std::system_error&) {
        lock.unlock();
        body();  // no thread to be had: the call runs here, deaf to signals
        lock.lock();
        done_ = true;
      }
      // Returns true as soon as done_ is set, false after 10 ms without it. Testing done_ under
      // the mutex covers a call that finishes before the wait begins.
      while (!wake_.wait_for(lock, signalInterval, [this] { return done_; })) {
        // The mutex is let go while signal handlers run, so that a slow handler does not keep the
        // worker from marking itself done.
        lock.unlock();
        checkSignals();
        lock.lock();
      }
      lock.unlock();
      if (worker.joinable()) {
        worker.join();
      }
    }
    // Comes before failure, because a call that was stopped may end in an error of its own, and
    // the Python exception that stopped it is the one to show. It is raised even when the call
    // finished without noticing the stop.
    if (pending_) {
      throw *pending_;
    }
    if (failure) {
      std::rethrow_exception(failure);
    }
    return std::move(*result);
  }

 private:
  static constexpr std::chrono::milliseconds signalInterval{10};

  bool rowDone(std::uint32_t rowsDone, std::uint32_t rows) {
    // Checked first and without the GIL: after a stop there is no reason to call Python again,
    // whichever thread asked for it. Without a progress callable the GIL is never taken here, so
    // rows cost no wait for it.
    if (stop_.load()) {
      return false;
    }
    if (progress_.is_none()) {
      return true;
    }
    py::gil_scoped_acquire held;
    try {
      const py::object answer = progress_(rowsDone, rows);
      // A callable that returns nothing gives None, which means carry on; any other false value,
      // such as False or 0, asks the library to stop. No exception is kept in that case, so run
      // passes on whatever the library makes of it.
      return answer.is_none() || flagArgument(answer);
    } catch (py::error_already_set& error) {
      // The exception cannot pass through the library's threads, so it is kept here for run to
      // raise.
      keep(std::move(error));
      return false;
    }
  }

  void checkSignals() {
    py::gil_scoped_acquire held;
    // A nonzero return means that a handler raised and its exception is set; error_already_set
    // takes it over and clears it. Off the main thread the call runs no handlers and returns 0.
    if (PyErr_CheckSignals() != 0) {
      keep(py::error_already_set());
    }
  }

  // Called with the GIL held.
  void keep(py::error_already_set error) {
    // The first exception wins; a later one, say a second Ctrl-C while the current row finishes,
    // is dropped. stop_ is an atomic because rowDone reads it without the GIL.
    if (!pending_) {
      pending_.emplace(std::move(error));
    }
    stop_.store(true);
  }

  py::object progress_;
  std::atomic<bool> stop_{false};
  std::optional<py::error_already_set> pending_;  // guarded by the GIL
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
};

py::object progressArgument(py::handle value) {
  if (!value.is_none() && !PyCallable_Check(value.ptr())) {
    throw py::type_error("progress must be None or a callable (rows_done, rows), not " +
                         typeName(value));
  }
  return py::reinterpret_borrow<py::object>(value);
}

// All the arguments are bare handles, so the compiler cannot notice two of them swapped: the order
// must match at every call, up to the one in Python. They are checked in the order of the
// statements, so the first bad one there is the one reported.
kaven::Options optionsOf(py::handle spp, py::handle pps, py::handle slope, py::handle regulator,
                         py::handle linearize, py::handle extend, py::handle seed,
                         py::handle threads) {
  kaven::Options options;
  options.spp = windowArgument(spp, "spp", "a pixel seen through no sprays cannot be corrected");
  options.pps = windowArgument(pps, "pps", "sprays of no points see nothing of the picture");
  options.slope = static_cast<std::int32_t>(signedArgument(slope, "slope", 1, 128));
  options.regulator = flagArgument(regulator);
  options.linearize = flagArgument(linearize);
  options.extend = flagArgument(extend);
  options.seed = seedArgument(seed);
  options.threads = countArgument(threads, "threads");
  return options;
}

// ---- the module's functions ----

py::tuple correct(py::handle image, py::handle sprays, py::handle spp, py::handle pps,
                  py::handle slope, py::handle regulator, py::handle linearize, py::handle extend,
                  py::handle seed, py::handle threads, py::handle dtype, py::handle progress) {
  const ImageArgument input = imageArgument(image, "image");
  const kaven::Sprays& table = spraysArgument(sprays);
  kaven::Options options = optionsOf(spp, pps, slope, regulator, linearize, extend, seed, threads);
  // None leaves options.doubles at its default. float becomes numpy's float64 and turns it on; the
  // image's own type is accepted and changes nothing. For a uint16 image, asking for uint8 is
  // therefore an error, not a conversion.
  if (!dtype.is_none()) {
    py::dtype wanted;
    try {
      wanted = py::dtype::from_args(py::reinterpret_borrow<py::object>(dtype));
    } catch (py::error_already_set&) {
      throw py::type_error("dtype must be None, float or a numpy dtype, not " + reprOf(dtype));
    }
    if (wanted.equal(py::dtype::of<double>())) {
      options.doubles = true;
    } else if (!wanted.equal(input.dtype)) {
      throw py::value_error("dtype must be None, float (float64) or the image's own " +
                            textOf(input.dtype) + ", not " + textOf(wanted));
    }
  }
  LongCall call(progressArgument(progress));
  // The lambda refers to the locals of this function from another thread, which works because run
  // does not return before that thread is joined. The arrays are made afterwards, with the GIL
  // held.
  kaven::Corrected results = call.run(
      [&, sink = call.progress()] { return kaven::correct(input.view, table, options, sink); });
  return py::make_tuple(arrayOf(std::move(results.kaven)), arrayOf(std::move(results.ace)),
                        arrayOf(std::move(results.rsr)));
}

// correct_file's and output_names' options, checked under their names.
kaven::FileOptions fileOptionsOf(py::handle spp, py::handle pps, py::handle slope,
                                 py::handle regulator, py::handle linearize, py::handle extend,
                                 py::handle seed, py::handle threads, py::handle outdir,
                                 py::handle format, py::handle quality, py::handle methods,
                                 py::handle maxPixels) {
  kaven::FileOptions options;
  options.options = optionsOf(spp, pps, slope, regulator, linearize, extend, seed, threads);
  if (!outdir.is_none()) {
    options.outputDirectory = pathArgument(outdir, "outdir");
  }
  if (!format.is_none()) {
    if (!PyUnicode_Check(format.ptr())) {
      throw py::type_error("format must be None or a str, not " + typeName(format));
    }
    // The spelling is stored as given, and only a copy is lowered for the check: "JPG" passes as
    // "jpg" but reaches the library as "JPG". The loop lowers just A to Z, so the result does not
    // depend on the locale.
    options.format = format.cast<std::string>();
    std::string name = options.format;
    for (char& c : name) {
      c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (name != "bmp" && name != "png" && name != "jpg" && name != "jpeg" && name != "tif" &&
        name != "tiff") {
      throw py::value_error(
          "format must be None, 'bmp', 'png', 'jpg' (or 'jpeg') or 'tif' (or 'tiff'), in any "
          "case, not " +
          reprOf(format));
    }
  }
  options.quality = static_cast<int>(signedArgument(quality, "quality", 1, 100));
  options.methods = methodsArgument(methods);
  options.maxPixels = maxPixelsArgument(maxPixels);
  return options;
}

py::tuple correctFile(py::handle imagePath, py::handle sprayPath, py::handle spp, py::handle pps,
                      py::handle slope, py::handle regulator, py::handle linearize,
                      py::handle extend, py::handle seed, py::handle threads, py::handle outdir,
                      py::handle format, py::handle quality, py::handle methods,
                      py::handle maxPixels, py::handle progress) {
  // Everything from Python is turned into C++ values before the call starts, since no Python
  // object may be touched while the GIL is released.
  const std::string image = pathArgument(imagePath, "image_path");
  const std::string sprays = pathArgument(sprayPath, "spray_path");
  const kaven::FileOptions options =
      fileOptionsOf(spp, pps, slope, regulator, linearize, extend, seed, threads, outdir, format,
                    quality, methods, maxPixels);
  LongCall call(progressArgument(progress));
  // Filled on the worker thread and read only after run has joined it, so it needs no lock. If run
  // throws, the warnings are lost with it.
  std::vector<std::string> warnings;
  const std::array<std::string, 3> written = call.run([&, sink = call.progress()] {
    return kaven::correctFile(image, sprays, options, sink, warnings);
  });
  return py::make_tuple(pathsObject(written), linesObject(warnings));
}

py::tuple outputNames(py::handle imagePath, py::handle sprayPath, py::handle sprays, py::handle spp,
                      py::handle pps, py::handle slope, py::handle regulator, py::handle linearize,
                      py::handle extend, py::handle seed, py::handle threads, py::handle outdir,
                      py::handle format, py::handle quality, py::handle methods,
                      py::handle maxPixels) {
  const std::string image = pathArgument(imagePath, "image_path");
  const std::string sprayFile = pathArgument(sprayPath, "spray_path");
  const kaven::FileOptions options =
      fileOptionsOf(spp, pps, slope, regulator, linearize, extend, seed, threads, outdir, format,
                    quality, methods, maxPixels);
  // With a table given, its reference into the Python object is used for the names; with None, the
  // library gets only the two file names and the options.
  const kaven::Sprays* table = sprays.is_none() ? nullptr : &spraysArgument(sprays);
  std::array<std::string, 3> names;
  {
    // A plain release without LongCall: there is no progress to report, and a Ctrl-C is seen only
    // after the call returns.
    py::gil_scoped_release released;
    names = table != nullptr ? kaven::outputNames(image, sprayFile, *table, options)
                             : kaven::outputNames(image, sprayFile, options);
  }
  return pathsObject(names);
}

py::tuple probeFile(py::handle path, py::handle maxPixels) {
  const std::string name = pathArgument(path, "path");
  const std::uint64_t limit = maxPixelsArgument(maxPixels);
  // Declared outside the block, so that the tuple can be built from it once the GIL is held again.
  kaven::PictureInfo info;
  {
    py::gil_scoped_release released;
    info = kaven::probePicture(name, limit);
  }
  return py::make_tuple(info.format, info.width, info.height, info.channels, info.bitsPerSample,
                        info.orientation);
}

py::tuple readFile(py::handle path, py::handle maxPixels) {
  const std::string name = pathArgument(path, "path");
  const std::uint64_t limit = maxPixelsArgument(maxPixels);
  kaven::PictureFile file;
  {
    py::gil_scoped_release released;
    file = kaven::readPicture(name, limit);
  }
  // Must come before the file is moved into the array. Written inside make_tuple, the two could be
  // evaluated in either order, and the warnings might be read from an emptied object.
  py::list warnings = linesObject(file.warnings());
  return py::make_tuple(arrayOf<kaven::PictureFile>(std::move(file), &imageOfFile), warnings);
}

py::list writeFile(py::handle path, py::handle array, py::handle like, py::handle quality) {
  const std::string name = pathArgument(path, "path");
  const ImageArgument input = imageArgument(array, "array");
  std::optional<std::string> likeName;
  if (!like.is_none()) {
    likeName = pathArgument(like, "like");
  }
  const auto level = static_cast<int>(signedArgument(quality, "quality", 1, 100));
  std::vector<std::string> warnings;
  {
    py::gil_scoped_release released;
    // Lives until the end of the block, because writePicture gets a pointer to it. No model is
    // passed as a null pointer.
    std::optional<kaven::PictureFile> model;
    if (likeName) {
      // What like holds but was not read cannot reach the file either.
      model = kaven::readPicture(*likeName);
      // The list passed to writePicture already holds what reading like had to say, so both steps
      // share one list.
      warnings = model->warnings();
    }
    kaven::writePicture(name, input.view, model ? &*model : nullptr, level, warnings);
  }
  return linesObject(warnings);
}

kaven::Sprays generateSprays(py::handle n, py::handle pps, py::handle radius, py::handle seed,
                             py::handle uniform) {
  // The library takes both counts as int32, so the limit is 2147483647, where windowArgument
  // allows pps up to 4294967295.
  const std::int64_t largest = std::numeric_limits<std::int32_t>::max();
  const auto count = static_cast<std::int32_t>(signedArgument(n, "n", 1, largest));
  const auto points = static_cast<std::int32_t>(signedArgument(pps, "pps", 1, largest));
  if (PyBool_Check(radius.ptr()) || !PyNumber_Check(radius.ptr())) {
    throw py::type_error("radius must be a number, not " + typeName(radius));
  }
  // -1.0 is also the error return, so the error indicator settles which it is. A complex number
  // passes PyNumber_Check and is refused here, with Python's own TypeError.
  const double r = PyFloat_AsDouble(radius.ptr());
  if (r == -1.0 && PyErr_Occurred()) {
    throw py::error_already_set();
  }
  // Written as a negation so that NaN, for which every comparison is false, is refused along with
  // zero, negatives and infinity.
  if (!(r > 0.0 && std::isfinite(r))) {
    throw py::value_error("radius must be a positive finite number, not " + reprOf(radius));
  }
  const std::uint64_t from =
      unsignedArgument(seed, "seed", std::numeric_limits<std::uint64_t>::max());
  const bool even = flagArgument(uniform);
  // Nothing below touches Python. The guard takes the GIL back when the function returns, after
  // the result has been made.
  py::gil_scoped_release released;
  return kaven::Sprays::generate(count, points, r, from, even);
}

kaven::Sprays loadSprays(py::handle path) {
  const std::string name = pathArgument(path, "path");
  py::gil_scoped_release released;
  return kaven::Sprays::load(name);
}

kaven::Sprays spraysFromArray(py::handle value) {
  py::array array = py::array::ensure(value);
  if (!array) {
    throw py::type_error("Sprays.from_array: a must be a numpy array of float64, not " +
                         typeName(value));
  }
  // Lets in float16, float32 and float64. Integers fail on the kind, and a long double wider than
  // 8 bytes on the size, since narrowing it could change the offsets.
  if (array.dtype().kind() != 'f' || array.dtype().itemsize() > 8) {
    throw py::type_error("Sprays.from_array: a must be an array of float64 offsets, not " +
                         textOf(array.dtype()));
  }
  if (array.ndim() != 3 || array.shape(2) != 2) {
    throw py::value_error(
        "Sprays.from_array: a must be an (n, pps, 2) array of x, y offsets, not shape " +
        textOf(array.attr("shape")));
  }
  constexpr auto most = static_cast<py::ssize_t>(std::numeric_limits<std::int32_t>::max());
  if (array.shape(0) > most || array.shape(1) > most) {
    throw py::value_error("Sprays.from_array: a must hold at most " + std::to_string(most) +
                          " sprays of at most as many points, not shape " +
                          textOf(array.attr("shape")));
  }
  // float32 and float16 widen exactly.
  const auto offsets =
      py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(array);
  if (!offsets) {
    throw py::error_already_set();
  }
  const double* const xy = offsets.data();
  const auto size = static_cast<std::size_t>(offsets.size());
  for (std::size_t i = 0; i < size; ++i) {
    if (!std::isfinite(xy[i])) {
      // Turns the flat index back into the caller's. With pps = 50, i = 207 is point 103, which is
      // reported as a[2, 3]. An array with no points never enters the loop, so there is no
      // division by zero.
      const std::size_t point = i / 2;
      const auto pps = static_cast<std::size_t>(array.shape(1));
      throw py::value_error("Sprays.from_array: a[" + std::to_string(point / pps) + ", " +
                            std::to_string(point % pps) + "] is not finite");
    }
  }
  return kaven::Sprays::fromOffsets({xy, size}, static_cast<std::int32_t>(array.shape(0)),
                                    static_cast<std::int32_t>(array.shape(1)));
}

// The offsets, read only, without a copy: the array keeps the sprays alive.
py::array spraysArray(const py::object& self) {
  const kaven::Sprays& sprays = self.cast<const kaven::Sprays&>();
  const std::span<const double> xy = sprays.offsets();
  const py::ssize_t count = sprays.count();
  const py::ssize_t points = sprays.pointsPerSpray();
  const py::ssize_t item = sizeof(double);
  // Passing self as the base is what avoids the copy and ties the lifetimes together. For 50
  // points per spray the strides are 800, 16 and 8 bytes.
  py::array array(py::dtype::of<double>(), {count, points, py::ssize_t{2}},
                  {points * 2 * item, 2 * item, item}, xy.data(), self);
  // numpy would otherwise allow writing, as the base is not an array with flags to inherit. A
  // write would change sprays that other threads may be using.
  array.attr("setflags")(py::arg("write") = false);
  return array;
}

}  // namespace

PYBIND11_MODULE(_kaven, m) {
  m.doc() = "The native half of the kaven package; use kaven itself.";
  // The docstrings give the signatures as Python users call them.
  py::options options;
  options.disable_function_signatures();

  // Catches kaven::Error only. Any other exception leaves the lambda again, and pybind11 tries its
  // remaining translators, which handle the py:: exceptions and the standard ones.
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) {
        std::rethrow_exception(thrown);
      }
    } catch (const kaven::Error& error) {
      setError(error);
    }
  });

  py::class_<kaven::Sprays> sprays(
      m, "Sprays",
      R"(Sprays: the sample offsets kaven looks through, in units of the picture's diagonal.

Made by kaven.sprays() (kaven-sprays' recipe), kaven.load_sprays() (a spray
file) or Sprays.from_array(); shared freely between threads and pictures.

    >>> s = kaven.sprays(n=10, pps=50, seed=3)
    >>> s.count, s.pps, s.array.shape
    (10, 50, (10, 50, 2))
)");
  sprays.attr("__module__") = "kaven";  // where users find it, and pickle too
  sprays
      .def_static("from_array", &spraysFromArray, py::arg("a"),
                  R"(from_array(a) -> Sprays

Sprays from an (n, pps, 2) array of x, y offsets (float64; float32 widens
exactly), spray by spray, in units of the picture's diagonal. Every offset
must be finite.

    >>> a = kaven.sprays(n=4, pps=8).array.copy()
    >>> a[:, :, 0] *= -1          # mirrored left to right
    >>> kaven.Sprays.from_array(a).count
    4
)")
      .def_property_readonly("count", &kaven::Sprays::count,
                             "The number of sprays (n).\n\n    >>> kaven.sprays(n=7).count\n    7")
      .def_property_readonly("pps", &kaven::Sprays::pointsPerSpray,
                             "The points in each spray.\n\n    >>> kaven.sprays(pps=9).pps\n    9")
      .def_property_readonly(
          "array", &spraysArray,
          R"(The offsets as a read-only (n, pps, 2) float64 array: x, y of every point.

No copy is made; use .copy() for an array to change.

    >>> kaven.sprays(n=3, pps=5).array.shape
    (3, 5, 2)
)")
      .def("__repr__",
           [](const kaven::Sprays& s) {
             return "kaven.Sprays(count=" + std::to_string(s.count()) +
                    ", pps=" + std::to_string(s.pointsPerSpray()) + ")";
           })
      .def(py::pickle(
          [](const py::object& self) { return py::make_tuple(spraysArray(self).attr("copy")()); },
          [](const py::tuple& state) {
            // A pickle can carry any tuple, so its length is checked before the item is taken.
            if (state.size() != 1) {
              throw py::value_error("not the state of kaven.Sprays");
            }
            // Restoring goes through the same checks as from_array, so a state with a wrong shape
            // or an offset that is not finite is refused too.
            return spraysFromArray(state[0]);
          }));

  m.def("sprays", &generateSprays);
  m.def("load_sprays", &loadSprays);
  m.def("correct", &correct);
  m.def("correct_file", &correctFile);
  m.def("output_names", &outputNames);
  m.def("probe", &probeFile);
  m.def("read", &readFile);
  m.def("write", &writeFile);
  m.attr("__version__") = kaven::version();
}
