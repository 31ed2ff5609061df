# SPDX-License-Identifier: Apache-2.0
"""Sentence embeddings for a Java semantic-search service: a sentence
transformer (all-MiniLM-L6-v2 by default) run with onnxruntime from its ONNX
weights, its tokenizer from tokenizer.json.

Called from Java (examples/embeddings/EmbeddingsDemo.java):

  open_model(ref)   ref: a folder holding onnx/model.onnx and tokenizer.json,
                    or a model's name on the Hugging Face hub, whose two files
                    huggingface_hub downloads (or finds in its cache, HF_HOME)
                    -> the folder the model was read from
  embed(texts)      a list of n strs -> an n x 384 float32 array (a float[][]
                    in Java): mean-pooled over the tokens, unit length
  corpus()          the sentences the service searches
  queries()         example queries, each [text, topic of the hits it wants]
  topic(index)      the topic of corpus sentence `index`

One model per process. Calls may come from many threads at once: the
tokenizer and onnxruntime release the interpreter lock while they work.
Each run uses one thread of onnxruntime, so that an embedding depends only on
the texts embedded together, never on how many threads ran it: the same batch
gives the same bytes in this process and in plain Python.

Run as a program, it prints the embeddings of the corpus, in batches of
--batch sentences, and of each query alone, one per line as the hex of the
float32 little-endian bytes:

  python semantic_search.py --model FOLDER_OR_NAME --batch 32
    corpus 0 3d1f...
    query 0 bc02...
"""
import os
import sys

import numpy as np

DEFAULT_MODEL = "Xenova/all-MiniLM-L6-v2"
MAX_TOKENS = 256

_session = None
_tokenizer = None
_input_names = ()

# Eight topics; each sentence is a subject and a predicate of its topic.
_TOPICS = [
    ("cooking",
     ["The baker", "My grandmother", "A chef in Lyon", "Our neighbour", "The new cook"],
     ["kneads bread dough before dawn", "roasts vegetables with olive oil and thyme",
      "simmers a tomato sauce for hours", "bakes apple pies for the village fair",
      "whisks eggs into a light omelette", "slices fresh fish for sushi",
      "grinds spices for a curry", "rolls out pasta by hand"]),
    ("weather",
     ["The forecast", "The radio", "A meteorologist", "The farmer", "The weather app"],
     ["warns of heavy rain tomorrow afternoon", "expects snow in the mountains tonight",
      "says a heat wave will last all week", "reports strong winds along the coast",
      "predicts fog in the valley at dawn", "announces thunderstorms for the weekend",
      "promises clear skies and sunshine", "mentions frost on the roads this morning"]),
    ("football",
     ["The striker", "The goalkeeper", "Our team", "The coach", "The young midfielder"],
     ["scored twice in the final minutes", "saved a penalty in the cup match",
      "won the league after a long season", "trains on the pitch every morning",
      "was sent off for a late tackle", "signed a contract with a big club",
      "celebrated the victory with the fans", "missed the match with an injured knee"]),
    ("programming",
     ["The developer", "Our build server", "The compiler", "A junior engineer",
      "The code review"],
     ["found a memory leak in the parser", "fixed a race condition between two threads",
      "reported a type error on line forty", "refactored the database access layer",
      "wrote unit tests for the new module", "caught a null pointer dereference",
      "sped up the query by adding an index", "merged the branch after the tests passed"]),
    ("travel",
     ["The tourist", "My sister", "A backpacker", "The travel agent", "Our family"],
     ["booked a flight to Tokyo", "missed the last train to the airport",
      "found a cheap hotel near the beach", "lost a passport at the border",
      "toured the old castle with a guide", "rented a car to drive along the coast",
      "packed a suitcase for two weeks abroad", "changed money at the station"]),
    ("music",
     ["The pianist", "The orchestra", "A street guitarist", "The choir", "Our band"],
     ["played a Chopin nocturne", "rehearsed the symphony for the concert",
      "tuned the strings before the show", "recorded a new album in the studio",
      "sang a hymn in the cathedral", "improvised a jazz solo",
      "performed at the summer festival", "wrote a song about the sea"]),
    ("finance",
     ["The central bank", "The investor", "Our accountant", "The stock market",
      "The pension fund"],
     ["raised interest rates by half a point", "sold shares after the earnings report",
      "filed the company's tax return", "fell sharply after the inflation figures",
      "bought government bonds", "paid a dividend to its shareholders",
      "borrowed money to buy a house", "balanced the budget for next year"]),
    ("health",
     ["The doctor", "The nurse", "My dentist", "The pharmacist", "A surgeon"],
     ["prescribed antibiotics for the infection", "measured the patient's blood pressure",
      "filled a cavity in a molar", "advised rest and plenty of water for the flu",
      "operated on a broken hip", "gave the child a vaccine",
      "checked the dose of the medicine", "treated a sprained ankle"]),
]

_QUERIES = [
    ("How do I make bread at home?", "cooking"),
    ("Will it rain tomorrow?", "weather"),
    ("Who won the match last night?", "football"),
    ("How can I find a bug in my software?", "programming"),
    ("Where can I stay cheaply on holiday?", "travel"),
    ("Is there a concert this weekend?", "music"),
    ("Should I invest in stocks or bonds?", "finance"),
    ("What should I take for a fever?", "health"),
]


def corpus():
    """The sentences to search: a new list of strs, topic by topic."""
    return ["%s %s." % (subject, predicate)
            for _, subjects, predicates in _TOPICS
            for predicate in predicates
            for subject in subjects]


def topic(index):
    """The topic of corpus sentence `index`."""
    per_topic = len(_TOPICS[0][1]) * len(_TOPICS[0][2])
    return _TOPICS[index // per_topic][0]


def queries():
    """The example queries: a new list of [text, topic]."""
    return [[text, wanted] for text, wanted in _QUERIES]


def _model_folder(ref):
    if os.path.isdir(ref):
        return os.path.abspath(ref)
    # A hub name: both files land in huggingface_hub's cache (HF_HOME), once.
    from huggingface_hub import hf_hub_download
    onnx = hf_hub_download(ref, "onnx/model.onnx")
    hf_hub_download(ref, "tokenizer.json")
    return os.path.dirname(os.path.dirname(onnx))


def open_model(ref=DEFAULT_MODEL):
    """Loads the model from a folder or by hub name; returns the folder.

    Raises FileNotFoundError when the folder lacks one of the two files."""
    global _session, _tokenizer, _input_names
    import onnxruntime
    from tokenizers import Tokenizer

    folder = _model_folder(ref)
    weights = os.path.join(folder, "onnx", "model.onnx")
    vocabulary = os.path.join(folder, "tokenizer.json")
    for path in (weights, vocabulary):
        if not os.path.isfile(path):
            raise FileNotFoundError("%s: no such file (a model folder holds onnx/model.onnx"
                                    " and tokenizer.json)" % path)
    tokenizer = Tokenizer.from_file(vocabulary)
    tokenizer.enable_truncation(max_length=MAX_TOKENS)
    pad = tokenizer.token_to_id("[PAD]")
    tokenizer.enable_padding(pad_id=0 if pad is None else pad, pad_token="[PAD]")
    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    session = onnxruntime.InferenceSession(weights, options,
                                           providers=["CPUExecutionProvider"])
    _input_names = tuple(node.name for node in session.get_inputs())
    _tokenizer, _session = tokenizer, session
    return folder


def embed(texts):
    """Embeds a list of strs: a new n x dim float32 array, rows of unit length.

    Raises RuntimeError before open_model."""
    if _session is None:
        raise RuntimeError("no model: call open_model first")
    texts = list(texts)
    if not texts:
        raise ValueError("embed takes at least one text")
    encodings = _tokenizer.encode_batch(texts)
    ids = np.array([e.ids for e in encodings], dtype=np.int64)
    mask = np.array([e.attention_mask for e in encodings], dtype=np.int64)
    feeds = {"input_ids": ids, "attention_mask": mask,
             "token_type_ids": np.array([e.type_ids for e in encodings], dtype=np.int64)}
    hidden = _session.run(None, {name: feeds[name] for name in _input_names})[0]
    weights = mask[:, :, None].astype(np.float32)
    pooled = (hidden * weights).sum(axis=1) / np.maximum(weights.sum(axis=1), 1e-9)
    norms = np.linalg.norm(pooled, axis=1, keepdims=True)
    return np.ascontiguousarray(pooled / np.maximum(norms, 1e-12), dtype=np.float32)


def _hex(vector):
    return np.asarray(vector, dtype="<f4").tobytes().hex()


def _main(argv):
    import argparse
    parser = argparse.ArgumentParser(description="This model's embeddings in plain Python.")
    parser.add_argument("--model", default=DEFAULT_MODEL, help="a model folder or hub name")
    parser.add_argument("--batch", type=int, default=32, help="corpus sentences per run")
    args = parser.parse_args(argv)
    open_model(args.model)
    sentences = corpus()
    for start in range(0, len(sentences), args.batch):
        for offset, vector in enumerate(embed(sentences[start:start + args.batch])):
            print("corpus %d %s" % (start + offset, _hex(vector)))
    for index, (text, _) in enumerate(_QUERIES):
        print("query %d %s" % (index, _hex(embed([text])[0])))
    return 0


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))
