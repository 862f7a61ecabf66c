"""Embedded database for vectors, graphs and JSON documents."""

from types import TracebackType
from typing import Any, Literal, Protocol, Self, Sequence, SupportsFloat, SupportsIndex, TypeAlias, final

__all__ = [
    "ReadOnlyError",
    "RecoveryRequiredError",
    "ImmutableArtifactError",
    "GenerationBusyError",
    "UnsupportedDatabaseVersionError",
    "PreparedZql",
    "ZorvaneDB",
    "SearchHit",
    "GroupedSearchResult",
    "ReachabilityStep",
    "ReachabilityResult",
    "Edge",
    "IncomingEdge",
    "NodeView",
    "QueryRow",
    "HookContext",
    "Transaction",
    "init_logger",
]

class _IndexedVector(Protocol):
    """Anything read by index with a length, such as a 1-D NumPy array."""

    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> Any: ...

# A vector argument: any sequence except a str, NumPy arrays included; its
# elements go through float() (f32, f16) or must be ints (u64).
_Vector: TypeAlias = Sequence[SupportsFloat] | Sequence[SupportsIndex] | _IndexedVector
# A payload, edge metadata or any other JSON value read back from the database.
_Json: TypeAlias = Any
_ElementType: TypeAlias = Literal["f32", "f16", "u64"]
_SyncMode: TypeAlias = Literal["full", "normal", "off"]
_AccessMode: TypeAlias = Literal["read_write", "read_only", "immutable"]
_MissingIndexPolicy: TypeAlias = Literal["fallback", "build_in_memory", "error"]
_RowOverflow: TypeAlias = Literal["throw", "break"]
# A value bound to a prepared statement's parameter.
_ParamValue: TypeAlias = str | bool | SupportsIndex | SupportsFloat | None
_Direction: TypeAlias = Literal["outgoing", "incoming", "both"]
_EdgeDirection: TypeAlias = Literal["out", "outgoing", "in", "incoming", "both"]

class ReadOnlyError(RuntimeError):
    """A write was attempted on a read-only or immutable handle."""

class RecoveryRequiredError(RuntimeError):
    """The database needs a read-write open to replay its log first."""

class ImmutableArtifactError(RuntimeError):
    """A generation's files are missing, damaged or do not match their manifest."""

class GenerationBusyError(RuntimeError):
    """A generation is still in use by a reader."""

class UnsupportedDatabaseVersionError(RuntimeError):
    """The files were written in a format this version cannot read."""

class InternalError(BaseException):
    """An unexpected internal failure; it derives from BaseException, not Exception."""

@final
class PreparedZql:
    """A prepared query-language statement."""

    def parameter_names(self) -> list[str]:
        """The statement's parameter names without "$", sorted and each once."""

@final
class SearchHit:
    """One search result: a node id, its score and its payload."""

    @property
    def id(self) -> int:
        """The node id."""
    @property
    def score(self) -> float:
        """The score the ranking used (higher is better)."""
    @property
    def payload(self) -> _Json:
        """The node's payload as Python values."""

@final
class GroupedSearchResult:
    """The hits of a search, with vector hits and graph-expansion hits apart."""

    @property
    def semantic_hits(self) -> list[SearchHit]:
        """Hits found by vector (and text) recall."""
    @property
    def graph_hits(self) -> list[SearchHit]:
        """Hits reached only by graph expansion."""

@final
class ReachabilityStep:
    """One edge walked on the path to a reachable node."""

    @property
    def from_id(self) -> int:
        """The node the step leaves."""
    @property
    def to_id(self) -> int:
        """The node the step arrives at."""
    @property
    def label(self) -> str:
        """The edge's label."""
    @property
    def weight(self) -> float:
        """The edge's weight."""
    @property
    def metadata(self) -> _Json:
        """The edge's metadata, or None."""

@final
class ReachabilityResult:
    """A node reached by a traversal, with the path that reached it."""

    @property
    def source_id(self) -> int:
        """The node the traversal started from."""
    @property
    def target_id(self) -> int:
        """The node reached."""
    @property
    def depth(self) -> int:
        """The number of edges on the path."""
    @property
    def path(self) -> list[int]:
        """The node ids from source to target."""
    @property
    def steps(self) -> list[ReachabilityStep]:
        """The edges walked, in order."""

@final
class Edge:
    """An outgoing edge of a node."""

    @property
    def target_id(self) -> int:
        """The node the edge points to."""
    @property
    def label(self) -> str:
        """The edge's label."""
    @property
    def weight(self) -> float:
        """The edge's weight."""
    @property
    def metadata(self) -> _Json:
        """The edge's metadata, or None."""

@final
class IncomingEdge:
    """An edge seen from the node it points to."""

    @property
    def source_id(self) -> int:
        """The node the edge comes from."""
    @property
    def target_id(self) -> int:
        """The node the edge points to."""
    @property
    def label(self) -> str:
        """The edge's label."""
    @property
    def weight(self) -> float:
        """The edge's weight."""
    @property
    def metadata(self) -> _Json:
        """The edge's metadata, or None."""

@final
class NodeView:
    """A node with its vector, payload and outgoing edges."""

    @property
    def id(self) -> int:
        """The node id."""
    @property
    def vector(self) -> list[float]:
        """The stored vector (ints in a u64 database)."""
    @property
    def payload(self) -> _Json:
        """The node's payload as Python values."""
    @property
    def edges(self) -> list[Edge]:
        """The node's outgoing edges."""
    @property
    def num_edges(self) -> int:
        """The number of outgoing edges."""

@final
class QueryRow:
    """One row of a graph-pattern query result."""

    @property
    def row(self) -> dict[str, Any]:
        """The row's values by variable name."""

@final
class HookContext:
    """What a search recorded: stage timings, counts and hook data."""

    @property
    def timings(self) -> dict[str, float]:
        """Elapsed time per pipeline stage."""
    @property
    def counts(self) -> dict[str, int]:
        """Candidate count per pipeline stage."""
    @property
    def custom_data(self) -> _Json:
        """Data the hooks attached to the search."""
    @property
    def observations(self) -> dict[str, int]:
        """Counters the pipeline observed."""
    @property
    def aborted(self) -> bool:
        """Whether a hook stopped the search early."""

@final
class Transaction:
    """Writes buffered on the Python side and committed atomically."""

    def insert(self, vector: _Vector, payload: object) -> None:
        """Buffer the insert of a new node (its id is assigned at commit)."""
    def insert_with_id(self, id: int, vector: _Vector, payload: object) -> None:
        """Buffer the insert of a node with the given id."""
    def link(self, src: int, dst: int, label: str = "related", weight: float = 1.0) -> None:
        """Buffer a new edge."""
    def delete(self, id: int) -> None:
        """Buffer the deletion of a node."""
    def unlink(self, src: int, dst: int, label: str | None = None) -> None:
        """Buffer the removal of edges (of one label, or all)."""
    def update_payload(self, id: int, payload: object) -> None:
        """Buffer the replacement of a node's payload."""
    def update_vector(self, id: int, vector: _Vector) -> None:
        """Buffer the replacement of a node's vector."""
    def pending_count(self) -> int:
        """The number of buffered operations."""
    def commit(self) -> list[int]:
        """Apply every buffered operation as one unit; return the ids of the inserted nodes."""
    def rollback(self) -> None:
        """Discard every buffered operation."""
    def __enter__(self) -> Self:
        """Return the transaction itself."""
    def __exit__(
        self,
        exc_type: type[BaseException] | None = None,
        _exc_val: BaseException | None = None,
        _exc_tb: TracebackType | None = None,
    ) -> Literal[False]:
        """Commit when the block ended normally, roll back when it raised."""

@final
class ZorvaneDB:
    """A handle on one database: nodes with vectors and payloads, edges, indexes and search."""

    def __new__(
        cls,
        path: str,
        dim: int = 1536,
        dtype: _ElementType = "f32",
        sync_mode: _SyncMode = "normal",
        load_text_index: bool = False,
        auto_build_quiver: bool = True,
        expected_nodes: int | None = None,
        memory_limit_mb: int = 0,
        payload_cache_mb: int = 64,
        payload_cache_entry_mb: int = 8,
        access_mode: _AccessMode = "read_write",
        missing_index_policy: _MissingIndexPolicy = "fallback",
        max_query_rows: int | None = None,
        row_overflow: _RowOverflow = "throw",
    ) -> Self:
        """Open the database at `path`, creating it when it does not exist."""
    @property
    def dtype(self) -> _ElementType:
        """The vector element type."""
    def __len__(self) -> int:
        """The number of live nodes."""
    def __contains__(self, key: object, /) -> bool:
        """Whether a node with this id exists."""

    # ---- lifecycle and settings ----
    def set_sync_mode(self, mode: _SyncMode) -> None:
        """Change how each write is synced to disk, from the next write on."""
    def node_count(self) -> int:
        """The number of live nodes."""
    def dim(self) -> int:
        """The vector dimension."""
    def flush(self) -> None:
        """Write the in-memory state to the database files and empty the log."""
    def close(self) -> None:
        """Flush and release the database and its lock; later writes and searches fail."""
    def __enter__(self) -> Self:
        """Return the handle itself."""
    def __exit__(
        self,
        _exc_type: type[BaseException] | None = None,
        _exc_val: BaseException | None = None,
        _exc_tb: TracebackType | None = None,
    ) -> Literal[False]:
        """Close the handle."""
    def reserve_nodes(self, additional: int) -> None:
        """Reserve room for this many more nodes."""
    def set_memory_limit(self, mb: int = 0) -> None:
        """Set the memory budget in MiB (0 for none)."""
    def estimated_memory(self) -> int:
        """The estimated memory in use, in bytes."""
    def set_auto_build_quiver(self, enabled: bool) -> None:
        """Whether searches build the vector index when the store has grown large enough."""

    # ---- node writes ----
    def insert(self, vector: _Vector, payload: object) -> int:
        """Insert a node and return its new id."""
    def insert_with_id(self, id: int, vector: _Vector, payload: object) -> None:
        """Insert a node under the given id, which must be free."""
    def upsert_with_id(self, id: int, vector: _Vector, payload: object) -> None:
        """Insert a node under the given id, or replace the node there."""
    def batch_insert(self, vectors: list[Any], payloads: list[Any]) -> list[int]:
        """Insert many nodes as one unit and return their new ids."""
    def batch_insert_with_ids(self, ids: Sequence[int], vectors: list[Any], payloads: list[Any]) -> None:
        """Insert many nodes under the given ids as one unit."""
    def update_vector(self, vector: _Vector, id: int) -> None:
        """Replace a node's vector."""
    def update_payload(self, id: int, payload: object) -> None:
        """Replace a node's payload."""
    def patch_payload(self, id: int, patch: dict[str, Any]) -> None:
        """Edit a node's payload in place with $set, $inc and $unset."""
    def compare_and_set_payload_field(self, id: int, field: str, expected: object, replacement: object) -> None:
        """Set a payload field only if it holds the expected value (RuntimeError otherwise)."""
    def delete(self, id: int) -> None:
        """Delete a node and its edges."""
    def delete_many_atomic(self, ids: Sequence[int]) -> int:
        """Delete many nodes as one unit (none when one is missing); return how many were deleted."""
    def transaction(self) -> Transaction:
        """Start a transaction that buffers writes and commits them as one unit."""

    # ---- edges ----
    def link(self, src: int, dst: int, label: str = "related", weight: float = 1.0) -> None:
        """Add a directed edge."""
    def unlink(self, src: int, dst: int, label: str | None = None) -> None:
        """Remove the edges from src to dst (of one label, or all)."""
    def upsert_edge(self, src: int, dst: int, label: str, weight: float = 1.0, metadata: object = None) -> None:
        """Add an edge, or replace the weight and metadata of an existing one."""
    def update_edge(
        self, src: int, dst: int, label: str, weight: float | None = None, metadata: object = None
    ) -> None:
        """Change the weight and/or metadata of an existing edge."""

    # ---- reads ----
    def get(self, id: int) -> NodeView | None:
        """The node with its vector, payload and edges, or None."""
    def get_payload(self, id: int) -> _Json:
        """The node's payload, or None when there is no such node."""
    def all_node_ids(self) -> list[int]:
        """The ids of every live node, in ascending order."""
    def get_edge(self, src: int, dst: int, label: str) -> Edge | None:
        """The edge from src to dst with this label, or None."""
    def get_edges(self, id: int) -> list[Edge]:
        """The node's outgoing edges."""
    def get_incoming_edges(self, id: int, label: str | None = None) -> list[IncomingEdge]:
        """The edges pointing to the node (of one label, or all)."""

    # ---- graph traversal and algorithms ----
    def neighbors(self, id: int, depth: int = 1, labels: Sequence[str] | None = None) -> list[int]:
        """The nodes within `depth` hops over outgoing edges."""
    def reachable(
        self,
        id: int,
        min_depth: int = 1,
        max_depth: int = 1,
        labels: Sequence[str] | None = None,
        direction: _Direction = "outgoing",
        max_visited_nodes: int = 10000,
        max_results: int = 10000,
        max_edges: int = 50000,
    ) -> list[ReachabilityResult]:
        """The nodes reachable between min_depth and max_depth hops, with their paths."""
    def reachable_detailed(
        self,
        id: int,
        min_depth: int = 1,
        max_depth: int = 1,
        labels: Sequence[str] | None = None,
        direction: _Direction = "outgoing",
        max_visited_nodes: int = 10000,
        max_results: int = 10000,
        max_edges: int = 50000,
    ) -> dict[str, Any]:
        """Like reachable, as a dict with the traversal's counters and truncation flag."""
    def query_subgraph(
        self,
        id: int,
        min_depth: int = 1,
        max_depth: int = 1,
        labels: Sequence[str] | None = None,
        direction: _Direction = "outgoing",
        max_visited_nodes: int = 10000,
        max_results: int = 10000,
        max_edges: int = 50000,
    ) -> dict[str, Any]:
        """The reachable nodes with payloads and the edges between them, as a dict."""
    def leiden_cluster(
        self, min_community_size: int = 3, max_iterations: int = 15, compute_centroids: bool = True
    ) -> dict[str, Any]:
        """Leiden communities of the whole graph, with their centroids."""

    # ---- query language ----
    def zql(self, query: str) -> list[QueryRow]:
        """Run a read statement (MATCH, FIND, SEARCH VECTOR, TEXT) and return its rows."""
    def prepare_zql(self, query: str) -> PreparedZql:
        """Parse a read statement with $ parameters once, for execute_prepared_zql."""
    def execute_prepared_zql(self, prepared: PreparedZql, parameters: dict[str, _ParamValue]) -> list[QueryRow]:
        """Run a prepared statement with its parameters bound to the given values."""
    def zql_mut(self, query: str) -> dict[str, Any]:
        """Run a CREATE, SET, SET VECTOR, DELETE or DETACH DELETE statement as one atomic commit."""

    # ---- text index ----
    def index_text(self, id: int, text: str) -> None:
        """Set the node's document in the full-text index."""
    def index_keyword(self, id: int, keyword: str) -> None:
        """Add a keyword for the node to the keyword index."""
    def build_text_index(self) -> None:
        """Rebuild the keyword matcher and the text statistics."""

    # ---- secondary indexes ----
    def create_index(self, field: str) -> None:
        """Create a hash index on a payload field."""
    def create_ordered_index(self, field: str) -> None:
        """Create an ordered index on a payload field."""
    def create_composite_index(self, fields: Sequence[str]) -> None:
        """Create an index on a combination of payload fields."""
    def create_bitmap_index(self, field: str) -> None:
        """Create a bitmap index on a payload field."""
    def create_ngram_index(self, field: str) -> None:
        """Create an n-gram index for substring lookups on a payload field."""
    def create_unique_index(self, field: str) -> None:
        """Refuse writes that would give two nodes the same value of this field."""
    def create_unique_composite_index(self, fields: Sequence[str]) -> None:
        """Refuse writes that would give two nodes the same values of these fields."""
    def drop_index(self, field: str) -> None:
        """Drop the hash index on a field."""
    def drop_ordered_index(self, field: str) -> None:
        """Drop the ordered index on a field."""
    def drop_composite_index(self, fields: Sequence[str]) -> None:
        """Drop the composite index on these fields."""
    def drop_bitmap_index(self, field: str) -> None:
        """Drop the bitmap index on a field."""
    def drop_ngram_index(self, field: str) -> None:
        """Drop the n-gram index on a field."""
    def list_unique_indexes(self) -> list[list[str]]:
        """The field lists of every unique constraint."""
    def index_info(self) -> list[dict[str, Any]]:
        """One dict per secondary index: kind, fields and entry counts."""
    def indexed_lookup(self, equalities: dict[str, Any], max_results: int = 10000) -> list[int]:
        """The ids of the nodes whose fields equal the given values, found through the indexes."""
    def substring_lookup(self, field: str, needle: str, max_results: int = 10000) -> list[int]:
        """The ids of the nodes whose field contains `needle`, through its n-gram index."""

    # ---- search ----
    def search(
        self,
        query_vector: _Vector,
        top_k: int = 5,
        recall_k: int = 0,
        rerank_k: int = 0,
        expand_depth: int = 0,
        min_score: float = 0.5,
        payload_filter: dict[str, Any] | None = None,
        max_edges_per_node: int = 0,
        min_edge_weight: float = 0.0,
        edge_direction: _EdgeDirection = "out",
    ) -> list[SearchHit]:
        """The nodes most similar to the query, best first."""
    def search_grouped(
        self,
        query_vector: _Vector,
        top_k: int = 5,
        recall_k: int = 0,
        rerank_k: int = 0,
        expand_depth: int = 2,
        min_score: float = 0.1,
        payload_filter: dict[str, Any] | None = None,
        max_edges_per_node: int = 0,
        min_edge_weight: float = 0.0,
        edge_direction: _EdgeDirection = "out",
    ) -> GroupedSearchResult:
        """A search whose vector hits and graph-expansion hits come back apart."""
    def search_batch(
        self,
        query_vectors: Sequence[_Vector] | _IndexedVector,
        top_k: int = 5,
        recall_k: int = 0,
        rerank_k: int = 0,
        expand_depth: int = 0,
        min_score: float = 0.5,
        parallelism: int = 0,
    ) -> list[list[SearchHit]]:
        """Run many queries with one set of options; one hit list per query."""
    def search_advanced(
        self,
        query_vector: _Vector,
        top_k: int = 5,
        recall_k: int = 0,
        rerank_k: int = 0,
        expand_depth: int = 2,
        min_score: float = 0.1,
        teleport_alpha: float = 0.0,
        enable_advanced_pipeline: bool = True,
        enable_sparse_residual: bool = False,
        fista_lambda: float = 0.1,
        fista_threshold: float = 0.3,
        enable_dpp: bool = False,
        dpp_quality_weight: float = 1.0,
        enable_refractory_fatigue: bool = False,
        enable_text_hybrid_search: bool = False,
        text_boost: float = 1.5,
        custom_query_text: str | None = None,
        payload_filter: dict[str, Any] | None = None,
        force_brute_force: bool = False,
        expand_labels: Sequence[str] | None = None,
        max_edges_per_node: int = 0,
        min_edge_weight: float = 0.0,
        edge_direction: _EdgeDirection = "out",
    ) -> list[SearchHit]:
        """A search with every pipeline option."""
    def search_hybrid(
        self,
        query_vector: _Vector,
        query_text: str,
        top_k: int = 5,
        expand_depth: int = 2,
        min_score: float = 0.1,
        hybrid_alpha: float = 0.7,
        payload_filter: dict[str, Any] | None = None,
    ) -> list[SearchHit]:
        """A search that fuses vector recall with full-text recall."""
    def search_with_context(
        self,
        query_vector: _Vector,
        top_k: int = 5,
        recall_k: int = 0,
        rerank_k: int = 0,
        expand_depth: int = 2,
        min_score: float = 0.1,
        payload_filter: dict[str, Any] | None = None,
    ) -> tuple[list[SearchHit], HookContext]:
        """A search that also returns what each pipeline stage did."""
    def search_exact(self, query_vector: _Vector, top_k: int) -> list[SearchHit]:
        """Rank every live node by exact similarity."""
    def search_graph_first(
        self, query_vector: _Vector, anchor_ids: Sequence[int], top_k: int, max_anchor_nodes: int = 100000
    ) -> list[SearchHit]:
        """Rank only the given anchor nodes by exact similarity."""
    def clear_search_state(self) -> None:
        """Forget the fatigue state that earlier searches left."""

    # ---- search hooks ----
    def set_hook(self, hook: object) -> None:
        """Install a Python object whose on_* methods see and may change each search."""
    def load_ffi_hook(self, lib_path: str) -> None:
        """Install a native library as the search hook."""
    def clear_hook(self) -> None:
        """Remove the installed search hook."""

    # ---- administration ----
    def storage_info(self) -> dict[str, Any]:
        """Formats, files, sizes and settings of the open database."""
    def graph_stats(self) -> dict[str, Any]:
        """Edge counts, degrees and their histograms."""
    def validate_graph(self) -> dict[str, Any]:
        """Check the edge tables against each other; report what is wrong."""
    def repair_graph_indexes(self) -> dict[str, Any]:
        """Rebuild the edge indexes and remove dangling or duplicate edges."""
    def publish_generation_manifest(self, generation_id: str) -> dict[str, Any]:
        """Flush and write a manifest of the files that immutable handles can open."""
    def compact(self) -> None:
        """Rewrite the database files without the space of deleted records."""
    def enable_auto_compaction(self, interval_secs: int = 7200) -> None:
        """Compact in the background at this interval."""
    def disable_auto_compaction(self) -> None:
        """Stop background compaction."""
    def migrate(self, new_path: str, new_dim: int) -> list[int]:
        """Copy every node and edge into a new database of another dimension (vectors zeroed); return the ids."""

def init_logger() -> None:
    """Start logging to standard output, filtered by the ZORVANEDB_LOG variable."""
