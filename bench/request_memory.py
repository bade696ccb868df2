#!/usr/bin/env python3
"""The cases of bench/request_memory.sh: what each sends, and the data it needs in place.

  request_memory.py list                     case names, one a line
  request_memory.py setup CASE PORT WORK     requests that put the case's records in place
  request_memory.py files CASE WORK          files the case needs, written with the daemon stopped
  request_memory.py measure CASE PORT PID WORK [WARMED]
                                             one request; prints a row of the table (WARMED: a
                                             file measure-warmed wrote, for its columns)
  request_memory.py measure-warmed CASE PORT PID WORK
                                             a tiny request of the case's route, then the case's;
                                             prints the growth and the multiple

A row gives the bytes the case is about (the request body, or for a GET the stored document or
file it reads), the answer's status and size, the growth of the daemon's peak resident memory
(VmHWM) over the request and that growth over the bytes: on a fresh daemon, and for the cases
that have one, on a daemon warmed first by one tiny request of the same route (what the first
request of a process pays once, its code read in from the binary and libraries and its first
worker's stack, is in the first figures and not in the second). The peak is set back to the
resident memory just before the request (/proc/PID/clear_refs), so the growth is what the
request added to what the process held, not to an earlier peak.
"""

import json
import os
import random
import socket
import sys
import time

MIB = 1024 * 1024
TIMEOUT = 900  # seconds; a 20 MB ingest embeds some 44,000 chunks one by one


def digits(digit, size):
    """[d,d,...,d] of about `size` bytes, as compact as JSON goes."""
    count = max(1, (size - 1) // 2)
    return "[" + ",".join([digit] * count) + "]"


def rows(count):
    return json.dumps({"rows": [{"id": i, "ok": True} for i in range(1, count + 1)]})


def matrix(side):
    return json.dumps([[r % 10] * side for r in range(side)])


def vector_batch(count, dimension, decimals):
    """Documents with their embeddings, rounded as a client that rounds them writes them."""
    rng = random.Random(count * dimension + decimals)
    documents = [{"id": "doc%d" % d, "content": "text %d" % d,
                  "embedding": [round(rng.uniform(-1, 1), decimals) for _ in range(dimension)]}
                 for d in range(count)]
    return json.dumps({"documents": documents})


def metadata_batch(integers):
    rng = random.Random(integers)
    document = {"id": "doc0", "content": "text",
                "embedding": [round(rng.uniform(-1, 1), 3) for _ in range(768)],
                "metadata": {"values": [i % 10 for i in range(integers)]}}
    return json.dumps({"documents": [document]}, separators=(",", ":"))


def large_metadata_batch(metadata):
    """One document whose metadata is the JSON text METADATA."""
    rng = random.Random(len(metadata))
    embedding = json.dumps([round(rng.uniform(-1, 1), 3) for _ in range(768)],
                           separators=(",", ":"))
    return ('{"documents":[{"id":"doc0","content":"text","embedding":%s,"metadata":%s}]}'
            % (embedding, metadata))


def sentences(size):
    parts, length, n = [], 0, 0
    while length < size:
        part = "Sentence number %d of a long text. " % n
        parts.append(part)
        length += len(part)
        n += 1
    return "".join(parts)


def ingest(size, metadata=None):
    body = {"namespace_id": "ns", "text": sentences(size)}
    if metadata is not None:
        body["metadata"] = metadata
    return json.dumps(body, separators=(",", ":"))


def small_members(size):
    """{"k0000000":[0],...} of about `size` bytes, in descending order of the names."""
    count = size // 15
    return "{" + ",".join('"k%07d":[0]' % i for i in range(count - 1, -1, -1)) + "}"


def zeros_object(size):
    """{"x":[0,0,...]} of `size` bytes."""
    return '{"x":' + digits("0", size - 6) + "}"


SWARM_KEYS = '{"z":1,"k":1,"k":2,"a":{"y":[1,{"c":0,"b":1}],"x":null}}'
STORED_AGENT_BYTES = 32 * MIB
WORKSPACE_FILES = 50000
OTHER_FILES = 50001  # the tenant then holds 150,001 files
GGUF_TENSORS = 838860

# The routes that take JSON bodies of up to 4 MiB.
SMALL_LIMIT_ROUTES = [
    ("POST", "/api/v1/agents"), ("POST", "/api/v1/skills"), ("POST", "/api/v1/automations"),
    ("POST", "/api/v1/tenants"), ("POST", "/api/v1/data/agents"), ("POST", "/api/v1/workspaces"),
    ("POST", "/api/v1/git/repos"), ("POST", "/api/v1/models"), ("POST", "/api/v1/nfs/exports"),
    ("POST", "/api/v1/sandboxes"), ("POST", "/api/v1/science/query"),
    ("POST", "/api/v1/data/query"), ("POST", "/api/v1/triage/analyze"),
    ("PUT", "/api/v1/nfs/config"),
    ("PUT", "/api/v1/agents/a1"), ("PUT", "/api/v1/skills/s1"), ("PUT", "/api/v1/automations/u1"),
    ("PUT", "/api/v1/tenants/ta"), ("DELETE", "/api/v1/tenants/ta"),
    ("PUT", "/api/v1/data/agents/big"), ("POST", "/api/v1/data/agents/seed"),
    ("GET", "/api/v1/data/agents/sync"), ("POST", "/api/v1/data/sources"),
    ("POST", "/api/v1/data/execute"), ("POST", "/api/v1/git/forges"),
    ("POST", "/api/v1/models/m1/pull"), ("POST", "/api/v1/nfs/mounts"),
    ("POST", "/api/v1/sandboxes/x1/exec"), ("POST", "/api/v1/cicd/pipelines"),
    ("POST", "/api/v1/cicd/analyze"), ("POST", "/api/v1/science/api-keys"),
    ("POST", "/api/v1/science/ncbi/search"), ("POST", "/api/v1/science/pubmed/search"),
    ("POST", "/api/v1/science/noaa/weather"), ("POST", "/api/v1/vector/namespaces/default"),
    ("POST", "/api/v1/vector/search"), ("POST", "/api/v1/vector/text-search"),
    ("POST", "/api/v1/vector/embed"), ("DELETE", "/api/v1/vector/sources/default/ns"),
    ("PUT", "/api/v1/vector/config"),
]


class Case:
    def __init__(self, name, method, path, body=None, about=None, setup=None, files=None,
                 headers="", warm=None, prepare=None, per_answer=False):
        self.name = name
        self.method = method
        self.path = path
        self.body = body  # a function giving the request body
        self.about = about  # a function of WORK giving the bytes a GET or a pull reads
        self.setup = setup  # requests that put records in place: a function of PORT, WORK
        self.files = files  # files written with the daemon stopped: a function of WORK
        self.headers = headers  # header lines sent besides, each ending in CRLF
        self.warm = warm  # the body of a tiny request of the same route, sent first when warmed
        # Requests on the measured daemon itself before the mark (what a restart would lose, as
        # a data source added through the API): a function of PORT, WORK.
        self.prepare = prepare
        self.per_answer = per_answer  # the multiple is over the answer's bytes, not the body's


def tenant_root(work):
    return os.path.join(work, "storage", "tenants", "default")


def empty_files(folder, count, per_folder=1000):
    for i in range(count):
        sub = os.path.join(folder, "d%03d" % (i // per_folder))
        if i % per_folder == 0:
            os.makedirs(sub, exist_ok=True)
        open(os.path.join(sub, "f%06d" % i), "wb").close()


def tree_files(work):
    root = tenant_root(work)
    empty_files(os.path.join(root, "workspaces", "w"), WORKSPACE_FILES)
    empty_files(os.path.join(root, "outputs", "t"), WORKSPACE_FILES)
    empty_files(os.path.join(root, "other"), OTHER_FILES)


def tree_setup(port, work):
    expect(request(port, "POST", "/api/v1/workspaces", json.dumps({"id": "w", "name": "w"})),
           201)


def tree_size(work):
    return None  # empty files: no bytes to compare with


SWARM_RESULT_BYTES = 62914561  # the result an earlier build stored and read back
BIG_RECORD_BYTES = 63 * 1000 * 1000


def members(count):
    """{"k0000000":{"v":0},...} with `count` members, in descending order of their names."""
    return "{" + ",".join('"k%07d":{"v":%d}' % (i, i % 10)
                          for i in range(count - 1, -1, -1)) + "}"


def big_record(record_id):
    return '{"zeros":' + digits("0", BIG_RECORD_BYTES) + ',"name":"big","id":"%s"}' % record_id


def swarm_result_setup(port, work):
    expect(request(port, "PUT", "/api/v1/swarms/default/s1/result",
                   digits("1", SWARM_RESULT_BYTES)), 201)


def output_setup(port, work):
    expect(request(port, "PUT", "/api/v1/outputs/t1", digits("1", 20 * 1000 * 1000)), 201)


def rows_output_setup(port, work):
    expect(request(port, "PUT", "/api/v1/outputs/t1", rows(5000)), 201)


def rows_swarm_result_setup(port, work):
    expect(request(port, "PUT", "/api/v1/swarms/default/s1/result", rows(5000)), 201)


def compact_rows_bytes(work):
    return len(json.dumps(json.loads(rows(5000)), separators=(",", ":")))


def big_skill_setup(port, work):
    expect(request(port, "PUT", "/api/v1/storage/default/skills/skill-big.json",
                   big_record("skill-big")), 201)
    expect(request(port, "POST", "/api/v1/skills", '{"name":"small"}'), 201)


def big_agent_setup(port, work):
    expect(request(port, "PUT", "/api/v1/storage/default/agents/agent-big/agent.json",
                   big_record("agent-big")), 201)
    expect(request(port, "POST", "/api/v1/agents", '{"name":"small"}'), 201)


def big_repo_setup(port, work):
    record = big_record("repo-big")[:-1] + ',"url":"https://user:secret@forge.example/o/r.git"}'
    expect(request(port, "PUT", "/api/v1/storage/default/repos/repo-big/repo.json", record), 201)


def memory_backend_setup(port, work):
    """Vector storage kept in memory (kept across the restart with the daemon's settings)."""
    expect(request(port, "PUT", "/api/v1/vector/config",
                   json.dumps({"backend": 3, "enabled": True})), 200)


def key_setup(port, work):
    expect(request(port, "POST", "/api/v1/tenants", '{"id":"ta","api_keys":["ta.k1"]}'), 201)


KEY = "X-API-Key: ta.k1\r\n"


def data_agent_setup(port, work):
    expect(request(port, "POST", "/api/v1/data/agents", '{"id":"big"}'), 201)


def record_setup(port, work):
    """The records the routes of SMALL_LIMIT_ROUTES change: an agent, a skill, an automation, a
    tenant and a data agent."""
    for path, body in (("/api/v1/agents", '{"id":"a1"}'), ("/api/v1/skills", '{"id":"s1"}'),
                       ("/api/v1/automations/u1", '{"name":"u1"}'),
                       ("/api/v1/tenants", '{"id":"ta"}'), ("/api/v1/data/agents", '{"id":"big"}')):
        reply = request(port, "PUT" if path.endswith("/u1") else "POST", path, body)
        if reply[0] not in (200, 201):
            sys.exit("setup answered %d: %s" % (reply[0], reply[1][:300]))


SMALL_LIMIT_SETUP = {path: record_setup for path in (
    "/api/v1/agents/a1", "/api/v1/skills/s1", "/api/v1/automations/u1", "/api/v1/tenants/ta",
    "/api/v1/data/agents/big")}


def long_member(head, size):
    """HEAD followed by a string of "a"s and "}", `size` bytes in all."""
    return head + '"' + "a" * (size - len(head) - 3) + '"}'


def labels(size):
    """{"label0000000":"value",...} of about `size` bytes."""
    count = size // 24
    return {"label%07d" % i: "value%d" % (i % 10) for i in range(count)}


def label_list(size):
    """["label0000000",...] of about `size` bytes."""
    return ["label%07d" % i for i in range(size // 15)]


def seed_agents(size):
    """An array of small agent definitions, about `size` bytes."""
    count = size // 47
    return json.dumps([{"id": "agent%07d" % i, "allowed_tools": ["read"]} for i in range(count)],
                      separators=(",", ":"))


def agent_setup(port, work):
    expect(request(port, "POST", "/api/v1/agents", '{"id":"a1"}'), 201)


def stored_agent_setup(port, work):
    expect(request(port, "PUT", "/api/v1/storage/default/agents/a1/agent.json",
                   digits("0", STORED_AGENT_BYTES)), 201)


def gguf_setup(port, work):
    expect(request(port, "POST", "/api/v1/models", json.dumps({"id": "big"})), 201)


def gguf_path(work):
    return os.path.join(tenant_root(work), "models", "big", "big.gguf")


def write_gguf(work, model, names):
    """A GGUF file of one-value tensors of the given names (bytes) and 64 bytes of data, named in
    the registry as registered model MODEL's one file."""
    def u32(v):
        return v.to_bytes(4, "little")

    def u64(v):
        return v.to_bytes(8, "little")

    names = list(names)
    path = os.path.join(tenant_root(work), "models", model, model + ".gguf")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(b"GGUF" + u32(3) + u64(len(names)) + u64(0))
        chunk = []
        for name in names:
            chunk.append(u64(len(name)) + name + u32(1) + u64(1) + u32(0) + u64(0))
            if len(chunk) == 65536:
                out.write(b"".join(chunk))
                chunk = []
        out.write(b"".join(chunk) + bytes(64))
    registry_path = os.path.join(work, "storage", "model_registry.json")
    with open(registry_path) as f:
        registry = json.load(f)
    registry["models"][model]["files"] = [model + ".gguf"]
    with open(registry_path, "w") as f:
        json.dump(registry, f)


def gguf_files(work):
    """A GGUF file of GGUF_TENSORS one-value records and 64 bytes of data, named in the registry."""
    write_gguf(work, "big", (b"t%06d" % i for i in range(GGUF_TENSORS)))


def tiny_vector_batch():
    """One small document of another id, which warms a daemon for the vector batch routes (the
    namespace's database opened and its statements made)."""
    return json.dumps({"documents": [{"id": "warm0", "content": "warm", "embedding": [0.5] * 768,
                                      "metadata": {"values": [7]}}]}, separators=(",", ":"))


def tiny_rows():
    """The body of a tiny request of the document routes, which warms a daemon for them."""
    return rows(1)


def cases():
    table = [
        Case("outputs: 1,000 B of rows", "PUT", "/api/v1/outputs/t1", lambda: rows(40),
             warm=tiny_rows),
        Case("outputs: 10,000 B of rows", "PUT", "/api/v1/outputs/t1", lambda: rows(400),
             warm=tiny_rows),
        Case("outputs: 5,000 rows", "PUT", "/api/v1/outputs/t1", lambda: rows(5000),
             warm=tiny_rows),
        Case("outputs: 300,000 B of one-digit numbers", "PUT", "/api/v1/outputs/t1",
             lambda: digits("7", 300000)),
        Case("outputs: 1000x1000 matrix", "PUT", "/api/v1/outputs/t1", lambda: matrix(1000)),
        Case("outputs: 20 MB [1,1,...]", "PUT", "/api/v1/outputs/t1",
             lambda: digits("1", 20 * 1000 * 1000), warm=tiny_rows),
        Case("outputs: 4 MB string", "PUT", "/api/v1/outputs/t1",
             lambda: '{"note":"' + "m" * (4 * 1000 * 1000) + '"}', warm=tiny_rows),
        Case("vector: 2,000x768 at 3 decimals", "POST", "/api/v1/vector/documents/default/ns",
             lambda: vector_batch(2000, 768, 3)),
        Case("vector: 2,000x768 at 4 decimals", "POST", "/api/v1/vector/documents/default/ns",
             lambda: vector_batch(2000, 768, 4)),
        Case("vector: 1,000x512 at 3 decimals", "POST", "/api/v1/vector/documents/default/ns",
             lambda: vector_batch(1000, 512, 3)),
        Case("vector: 200,000 integers of metadata", "POST",
             "/api/v1/vector/documents/default/ns", lambda: metadata_batch(200000),
             warm=tiny_vector_batch),
        Case("vector: 4 MB of metadata integers", "POST", "/api/v1/vector/documents/default/ns",
             lambda: large_metadata_batch('{"values":' + digits("7", 4 * 1000 * 1000) + "}"),
             warm=tiny_vector_batch),
        Case("vector: 4 MB of metadata integers, in memory", "POST",
             "/api/v1/vector/documents/default/ns",
             lambda: large_metadata_batch('{"values":' + digits("7", 4 * 1000 * 1000) + "}"),
             setup=memory_backend_setup, warm=tiny_vector_batch),
        Case("vector: 4 MB metadata string", "POST", "/api/v1/vector/documents/default/ns",
             lambda: large_metadata_batch('{"note":"' + "m" * (4 * 1000 * 1000) + '"}'),
             warm=tiny_vector_batch),
        Case("ingest: 2 KB text, 4 MB of metadata integers", "POST", "/api/v1/vector/ingest",
             lambda: ingest(2000, {"values": [7] * (2 * 1000 * 1000)})),
        Case("ingest: 10 MB text", "POST", "/api/v1/vector/ingest",
             lambda: ingest(10 * 1000 * 1000)),
        Case("ingest: 20 MB text", "POST", "/api/v1/vector/ingest",
             lambda: ingest(20 * 1000 * 1000)),
        Case("swarm result: repeated keys", "PUT", "/api/v1/swarms/default/s1/result",
             lambda: SWARM_KEYS),
        Case("swarm result: 1,000 B of rows", "PUT", "/api/v1/swarms/default/s1/result",
             lambda: rows(40), warm=tiny_rows),
        Case("swarm result: 10,000 B of rows", "PUT", "/api/v1/swarms/default/s1/result",
             lambda: rows(400), warm=tiny_rows),
        Case("swarm result: 5,000 rows", "PUT", "/api/v1/swarms/default/s1/result",
             lambda: rows(5000), warm=tiny_rows),
        Case("swarm result: 20 MB [1,1,...]", "PUT", "/api/v1/swarms/default/s1/result",
             lambda: digits("1", 20 * 1000 * 1000), warm=tiny_rows),
        Case("swarm result: 62.9 MB [1,1,...]", "PUT", "/api/v1/swarms/default/s1/result",
             lambda: digits("1", SWARM_RESULT_BYTES), warm=tiny_rows),
        Case("swarm result: 1,000,000 members", "PUT", "/api/v1/swarms/default/s1/result",
             lambda: members(1000000), warm=tiny_rows),
        Case("outputs: 1,000,000 members", "PUT", "/api/v1/outputs/t1",
             lambda: members(1000000), warm=tiny_rows),
        # Reads of the small stored documents above: the bytes are the compact answer's.
        Case("outputs: GET 5,000 rows", "GET", "/api/v1/outputs/t1", about=compact_rows_bytes,
             setup=rows_output_setup, warm=lambda: ""),
        Case("swarm result: GET 5,000 rows", "GET", "/api/v1/swarms/default/s1/result",
             about=compact_rows_bytes, setup=rows_swarm_result_setup, warm=lambda: ""),
        Case("swarm result: GET 62.9 MB [1,1,...]", "GET", "/api/v1/swarms/default/s1/result",
             about=lambda work: SWARM_RESULT_BYTES, setup=swarm_result_setup),
        Case("outputs: GET 20 MB [1,1,...]", "GET", "/api/v1/outputs/t1",
             about=lambda work: 20 * 1000 * 1000, setup=output_setup),
        Case("vector: 13,000x768 at 2 decimals", "POST", "/api/v1/vector/documents/default/ns",
             lambda: vector_batch(13000, 768, 2)),
        Case("63 MB stored skill: GET skills", "GET", "/api/v1/skills",
             about=lambda work: BIG_RECORD_BYTES, setup=big_skill_setup),
        Case("63 MB stored agent: GET agents", "GET", "/api/v1/agents",
             about=lambda work: BIG_RECORD_BYTES, setup=big_agent_setup),
        Case("63 MB stored repository: GET git/repos", "GET", "/api/v1/git/repos",
             about=lambda work: BIG_RECORD_BYTES, setup=big_repo_setup),
    ]
    for method, path in SMALL_LIMIT_ROUTES:
        table.append(Case("3.9 MiB {\"x\":[0,...]}: %s %s" % (method, path[len("/api/v1/"):]),
                          method, path, lambda: zeros_object(int(3.9 * MIB)),
                          setup=SMALL_LIMIT_SETUP.get(path)))
    table.append(Case("3.9 MiB of small members: POST skills", "POST", "/api/v1/skills",
                      lambda: small_members(int(3.9 * MIB))))
    table.append(Case("3.9 MiB {\"x\":[0,...]}: POST skills, a key", "POST", "/api/v1/skills",
                      lambda: zeros_object(int(3.9 * MIB)), setup=key_setup, headers=KEY))
    table.append(Case("3.9 MiB of small members: POST skills, a key", "POST", "/api/v1/skills",
                      lambda: small_members(int(3.9 * MIB)), setup=key_setup, headers=KEY))
    table.append(Case("3.9 MiB allowed_tools: POST data/agents", "POST", "/api/v1/data/agents",
                      lambda: '{"id":"big","allowed_tools":' + digits("0", int(3.9 * MIB)) + "}"))
    table += [
        Case("3.9 MiB allowed_tools: PUT data/agents/big", "PUT", "/api/v1/data/agents/big",
             lambda: '{"allowed_tools":' + digits("0", int(3.9 * MIB)) + "}",
             setup=data_agent_setup),
        Case("3.9 MiB allowed_tools: POST data/agents/seed", "POST", "/api/v1/data/agents/seed",
             lambda: '[{"id":"big","allowed_tools":' + digits("0", int(3.9 * MIB)) + "}]"),
        Case("3.9 MiB of small agents: POST data/agents/seed", "POST",
             "/api/v1/data/agents/seed", lambda: seed_agents(int(3.9 * MIB))),
        Case("3.9 MiB labels: POST data/sources", "POST", "/api/v1/data/sources",
             lambda: json.dumps({"id": "big", "type": "sqlite", "path": ":memory:",
                                 "labels": label_list(int(3.9 * MIB))},
                                separators=(",", ":"))),
    ] + [
        Case("3.9 MiB %s: POST data/sources" % member, "POST", "/api/v1/data/sources",
             lambda member=member: long_member(
                 '{"id":"big","type":"sqlite","path":":memory:","%s":' % member, int(3.9 * MIB)))
        for member in ("name", "location", "dsn", "ssl_cert_path")
    ] + [
        Case("3.9 MiB validation_query: POST data/sources", "POST", "/api/v1/data/sources",
             lambda: long_member('{"id":"big","type":"sqlite","path":":memory:",'
                                 '"pool_config":{"validation_query":', int(3.9 * MIB)) + "}"),
        Case("3.9 MiB alias: POST git/forges", "POST", "/api/v1/git/forges",
             lambda: long_member('{"type":"gitea","url":"https://forge.example","alias":',
                                 int(3.9 * MIB))),
        Case("3.9 MiB key: POST science/api-keys", "POST", "/api/v1/science/api-keys",
             lambda: long_member('{"keys":{"nasa":', int(3.9 * MIB)) + "}"),
        Case("3.9 MiB of keys: POST science/api-keys", "POST", "/api/v1/science/api-keys",
             lambda: json.dumps({"keys": labels(int(3.9 * MIB))}, separators=(",", ":"))),
        Case("3.9 MiB remote_path: POST nfs/mounts", "POST", "/api/v1/nfs/mounts",
             lambda: long_member('{"id":"m1","remote_host":"nfs.example",'
                                 '"local_mount_point":"/mnt/m1","remote_path":',
                                 int(3.9 * MIB))),
        Case("3.9 MiB description: POST vector/namespaces/default", "POST",
             "/api/v1/vector/namespaces/default",
             lambda: long_member('{"id":"big","description":', int(3.9 * MIB))),
        # Other routes that read a body near the limit into memory, one long string in it.
        Case("3.9 MiB name: POST workspaces", "POST", "/api/v1/workspaces",
             lambda: long_member('{"id":"big","name":', int(3.9 * MIB))),
        Case("3.9 MiB issue_text: POST triage/analyze", "POST", "/api/v1/triage/analyze",
             lambda: long_member('{"issue_text":', int(3.9 * MIB))),
    ]
    table.append(Case("3.9 MiB {\"x\":[0,...]}: PUT agents/a1/state", "PUT",
                      "/api/v1/agents/a1/state", lambda: zeros_object(int(3.9 * MIB)),
                      setup=agent_setup))
    table += [
        Case("32 MiB stored agent: GET agents", "GET", "/api/v1/agents",
             about=lambda work: STORED_AGENT_BYTES, setup=stored_agent_setup),
        Case("50,000-file workspace: GET files", "GET", "/api/v1/workspaces/w/files",
             about=tree_size, setup=tree_setup, files=tree_files),
        Case("50,000 artifacts: GET outputs/t", "GET", "/api/v1/outputs/t", about=tree_size,
             setup=tree_setup, files=tree_files),
        Case("150,001 files: GET tenant usage", "GET", "/api/v1/tenants/default/usage",
             about=tree_size, setup=tree_setup, files=tree_files),
        Case("GGUF of 838,860 tensors: GET tensors", "GET", "/api/v1/models/big/tensors",
             about=lambda work: os.path.getsize(gguf_path(work)), setup=gguf_setup,
             files=gguf_files),
        Case("GGUF of 838,860 tensors: POST pull", "POST", "/api/v1/models/big/pull",
             lambda: '{"include_embedding":true,"include_output":true}',
             about=lambda work: os.path.getsize(gguf_path(work)), setup=gguf_setup,
             files=gguf_files),
    ]
    table += query_cases()
    return table


# Query results: a SQLite source of table big2 (four short columns), added on the measured daemon;
# the multiple of these cases is over the answer's bytes.
BIG2_ROWS = 600000


def big2_prepare(port, work):
    import sqlite3
    path = os.path.join(work, "big2.db")
    if not os.path.exists(path):
        db = sqlite3.connect(path)
        db.executescript(
            "CREATE TABLE big2 (a INTEGER, b TEXT, c TEXT, d INTEGER);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
            "INSERT INTO big2 SELECT i, 'name-' || (i %% 1000), CASE i %% 2 WHEN 0 THEN 'even' "
            "ELSE 'odd' END, i %% 7 FROM n;" % BIG2_ROWS)
        db.close()
    expect(request(port, "POST", "/api/v1/data/sources",
                   json.dumps({"id": "big", "type": "sqlite", "path": path})), 201)


def query_cases():
    return [Case("query: %s rows of big2 (x of the answer)" % format(limit, ","), "POST",
                 "/api/v1/data/query",
                 lambda limit=limit: json.dumps({"source_id": "big",
                                                 "sql": "SELECT * FROM big2 LIMIT %d" % limit}),
                 prepare=big2_prepare, per_answer=True)
            for limit in (300000, BIG2_ROWS)]


def request(port, method, path, body="", source="127.0.0.1", headers=""):
    """One exchange (Connection: close) from address SOURCE: (status, answer body bytes)."""
    data = body.encode() if isinstance(body, str) else body
    head = ("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Connection: close\r\nContent-Length: %d\r\n%s\r\n"
            % (method, path, len(data), headers))
    with socket.create_connection(("127.0.0.1", int(port)), timeout=TIMEOUT,
                                  source_address=(source, 0)) as s:
        s.sendall(head.encode() + data)
        received = []
        while True:
            piece = s.recv(1 << 20)
            if not piece:
                break
            received.append(piece)
    answer = b"".join(received)
    status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/") else 0
    return status, answer.partition(b"\r\n\r\n")[2]


def expect(reply, status):
    if reply[0] != status:
        sys.exit("setup answered %d, not %d: %s" % (reply[0], status, reply[1][:300]))


def peak_kib(pid):
    with open("/proc/%s/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM for %s" % pid)


# Seconds a warmed daemon is left before the measured request: what the warming request freed is
# given back to the system within them (common/freed_memory.h), so it is not there to be reused.
WARM_SETTLE_SECONDS = 5


def reset_peak(pid):
    """Sets VmHWM back to the resident memory now, where the system lets this user."""
    try:
        with open("/proc/%s/clear_refs" % pid, "w") as f:
            f.write("5")
    except OSError:
        pass


def measured(case, port, pid, work, warmed):
    """One request of CASE (after a tiny one of its route when WARMED): (bytes, status, answer,
    growth, ratio, note)."""
    body = case.body() if case.body else ""
    request(port, "GET", "/health")  # threads and first-use allocations before the mark
    if case.prepare:
        case.prepare(port, work)
    if warmed:
        request(port, case.method, case.path, case.warm(), headers=case.headers)
        time.sleep(WARM_SETTLE_SECONDS)
    reset_peak(pid)
    before = peak_kib(pid)
    status, answer = request(port, case.method, case.path, body, headers=case.headers)
    # The bytes the case is about: what `about` names (the file a pull reads), else the body.
    size = case.about(work) if case.about else len(body.encode())
    if case.per_answer:
        size = len(answer)
    note = answer[:120].decode(errors="replace") if status >= 400 else ""
    try:
        grown = (peak_kib(pid) - before) * 1024
        growth = "%.1f" % (grown / MIB)
        ratio = "%.1f" % (grown / size) if size else "-"
    except FileNotFoundError:  # the daemon has ended: the script prints its last lines
        growth, ratio, note = "-", "-", "daemon ended"
    return size, status, answer, growth, ratio, note


def measure(case, port, pid, work, warmed_file=None):
    size, status, answer, growth, ratio, note = measured(case, port, pid, work, False)
    warm_growth, warm_ratio = "-", "-"
    if warmed_file and os.path.exists(warmed_file):
        with open(warmed_file) as f:
            warm_growth, warm_ratio = (f.read().split() + ["-", "-"])[:2]
    print("%-44s %11s %4d %11d %9s %6s %9s %6s  %s"
          % (case.name, "-" if size is None else size, status, len(answer), growth, ratio,
             warm_growth, warm_ratio, note))


def measure_warmed(case, port, pid, work):
    _, _, _, growth, ratio, _ = measured(case, port, pid, work, True)
    print(growth, ratio)


def main():
    by_name = {c.name: c for c in cases()}
    command = sys.argv[1]
    if command == "list":
        for c in cases():
            flags = " ".join(flag for flag, on in (("setup", c.setup), ("files", c.files),
                                                     ("warm", c.warm)) if on)
            print("%s\t%s" % (c.name, flags.strip()))
    elif command == "setup":
        by_name[sys.argv[2]].setup(sys.argv[3], sys.argv[4])
    elif command == "files":
        by_name[sys.argv[2]].files(sys.argv[3])
    elif command == "measure":
        measure(by_name[sys.argv[2]], sys.argv[3], sys.argv[4], sys.argv[5],
                sys.argv[6] if len(sys.argv) > 6 else None)
    elif command == "measure-warmed":
        measure_warmed(by_name[sys.argv[2]], sys.argv[3], sys.argv[4], sys.argv[5])
    elif command == "header":
        print("%-44s %11s %4s %11s %9s %6s %9s %6s" % ("case", "bytes", "HTTP", "answer B",
                                                      "VmHWM+MiB", "x", "warm+MiB", "warm x"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
