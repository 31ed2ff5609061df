# SPDX-License-Identifier: Apache-2.0
"""parallel_bench's workloads, and their plain-Python counterparts on Python threads."""
import threading
import time

_busy_loops = 60


def sleep(seconds):
    """Sleeps with the interpreter lock given back, as C code that waits does."""
    time.sleep(seconds)
    return 1.0


def busy(loops):
    """Pure-Python work that holds the interpreter lock throughout."""
    total = 0
    for i in range(loops):
        total += i * i
    return float(total & 1)


def busy_loops_for(micros):
    """The loop count of busy() that takes about `micros` microseconds here."""
    loops = 1000
    while True:
        start = time.perf_counter()
        for _ in range(200):
            busy(loops)
        took = (time.perf_counter() - start) / 200 * 1e6
        if took > 20 * micros or loops > 10 ** 7:
            break
        loops *= 2
    return max(1, int(loops * micros / took))


def python_threads_rate(name, argument, threads, seconds):
    """Calls per second of name(argument) from `threads` Python threads for `seconds`."""
    function = globals()[name]
    counts = [0] * threads
    go = threading.Event()
    deadline = [0.0]

    def loop(t):
        go.wait()
        n = 0
        while time.perf_counter() < deadline[0]:
            function(argument)
            n += 1
        counts[t] = n

    workers = [threading.Thread(target=loop, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    start = time.perf_counter()
    deadline[0] = start + seconds
    go.set()
    for w in workers:
        w.join()
    return sum(counts) / (time.perf_counter() - start)


_floats = {}


def floats(rows, columns):
    """A list of `rows` lists of `columns` floats, made once per shape."""
    key = (rows, columns)
    if key not in _floats:
        _floats[key] = [[r * 0.5 + c for c in range(columns)] for r in range(rows)]
    return _floats[key]


def flat(rows, columns):
    """floats(1, rows * columns)'s row: a list of rows * columns floats, made once."""
    return floats(1, rows * columns)[0]


def ndarray(rows, columns):
    """floats(rows, columns) as a numpy array, made once per shape."""
    import numpy
    key = ("nd", rows, columns)
    if key not in _floats:
        _floats[key] = numpy.array(floats(rows, columns))
    return _floats[key]


def shape(matrix):
    """The shape of the matrix it is given (a numpy array)."""
    return list(matrix.shape)


_session = None


def load_embedder(model_dir, threads=1):
    """Loads the sentence-embedding model (model.onnx and tokenizer.json) once, each run on
    `threads` threads of onnxruntime's (0: its default, one per core)."""
    global _session
    import onnxruntime
    import tokenizers
    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = threads
    options.inter_op_num_threads = 1
    session = onnxruntime.InferenceSession(model_dir + "/model.onnx", options,
                                           providers=["CPUExecutionProvider"])
    tokenizer = tokenizers.Tokenizer.from_file(model_dir + "/tokenizer.json")
    _session = (session, tokenizer, [i.name for i in session.get_inputs()])
    return len(embed("warm up"))


def embed(text):
    """The mean-pooled embedding of one text."""
    import numpy
    session, tokenizer, names = _session
    encoding = tokenizer.encode(text)
    ids = numpy.array([encoding.ids], dtype=numpy.int64)
    feeds = {"input_ids": ids, "attention_mask": numpy.ones_like(ids),
             "token_type_ids": numpy.zeros_like(ids)}
    hidden = session.run(None, {k: v for k, v in feeds.items() if k in names})[0]
    return hidden[0].mean(axis=0).tolist()
