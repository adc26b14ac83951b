# Type information for the tagwire extension module (PEP 561 stubs).
# stubtest checks these against the built module on every supported interpreter.
from collections.abc import Callable, ItemsView, Iterable, Iterator, KeysView, Mapping, ValuesView
from os import PathLike
from typing import Any, Final, Literal, Protocol, SupportsFloat, SupportsIndex, final

from _typeshed import ReadableBuffer
from typing_extensions import CapsuleType, Self, TypeAlias

from . import errors as errors, model as model

# A content model: (type, quantifier, name, children), see tagwire.model for the numbers.
_ContentModel: TypeAlias = tuple[int, int, str | None, tuple[_ContentModel, ...]]

# What float() takes without parsing text: a limit's factor may be an int or a float.
_SupportsFloatOrIndex: TypeAlias = SupportsFloat | SupportsIndex

class _ReadsBytes(Protocol):
    def read(self, size: int, /) -> bytes | bytearray: ...

class ExpatError(Exception):
    # Set on every instance that tagwire raises.
    code: int
    offset: int
    lineno: int

error = ExpatError

class RefusedError(ExpatError):
    # An event stream refused its input; the keyword that did: "forbid_dtd",
    # "forbid_entities" or "max_depth".
    refused: str

@final
class XMLParserType:
    # Feeding
    def Parse(self, data: str | ReadableBuffer, isfinal: int = False, /) -> int: ...
    def ParseFile(self, file: _ReadsBytes, /) -> int: ...

    # Settings and queries
    def SetBase(self, base: str, /) -> None: ...
    def GetBase(self) -> str | None: ...
    def GetInputContext(self) -> bytes | None: ...
    def ExternalEntityParserCreate(
        self, context: str | None, encoding: str = ..., /
    ) -> XMLParserType: ...
    def SetParamEntityParsing(self, flag: int, /) -> int: ...
    def UseForeignDTD(self, flag: bool = True, /) -> None: ...
    def SetReparseDeferralEnabled(self, enabled: bool, /) -> None: ...
    def GetReparseDeferralEnabled(self) -> bool: ...
    @property
    def intern(self) -> dict[Any, Any] | None: ...

    # Attack protection. Each method exists only where the linked Expat has its entry point
    # (hasattr tells); the allocation tracker's pair is missing from older Expat releases.
    def SetBillionLaughsAttackProtectionMaximumAmplification(
        self, max_factor: _SupportsFloatOrIndex, /
    ) -> None: ...
    def SetBillionLaughsAttackProtectionActivationThreshold(
        self, threshold: SupportsIndex, /
    ) -> None: ...
    def SetAllocTrackerMaximumAmplification(
        self, max_factor: _SupportsFloatOrIndex, /
    ) -> None: ...
    def SetAllocTrackerActivationThreshold(self, threshold: SupportsIndex, /) -> None: ...

    # Positions and errors
    @property
    def ErrorCode(self) -> int: ...
    @property
    def ErrorLineNumber(self) -> int: ...
    @property
    def ErrorColumnNumber(self) -> int: ...
    @property
    def ErrorByteIndex(self) -> int: ...
    @property
    def CurrentLineNumber(self) -> int: ...
    @property
    def CurrentColumnNumber(self) -> int: ...
    @property
    def CurrentByteIndex(self) -> int: ...

    # Character-data buffer and reporting options
    buffer_size: int
    buffer_text: bool
    @property
    def buffer_used(self) -> int: ...
    namespace_prefixes: bool
    ordered_attributes: bool
    specified_attributes: bool

    # The 22 handlers. Each reads None until a callable is assigned; assigning None removes it.
    StartElementHandler: (
        Callable[[str, dict[str, str]], object] | Callable[[str, list[str]], object] | None
    )
    EndElementHandler: Callable[[str], object] | None
    ProcessingInstructionHandler: Callable[[str, str], object] | None
    CharacterDataHandler: Callable[[str], object] | None
    # (entityName, base, systemId, publicId, notationName)
    UnparsedEntityDeclHandler: Callable[[str, str | None, str, str | None, str], object] | None
    # (notationName, base, systemId, publicId)
    NotationDeclHandler: Callable[[str, str | None, str | None, str | None], object] | None
    # (prefix, uri): prefix None for the default namespace, uri None when undeclared
    StartNamespaceDeclHandler: Callable[[str | None, str | None], object] | None
    EndNamespaceDeclHandler: Callable[[str | None], object] | None
    CommentHandler: Callable[[str], object] | None
    StartCdataSectionHandler: Callable[[], object] | None
    EndCdataSectionHandler: Callable[[], object] | None
    DefaultHandler: Callable[[str], object] | None
    DefaultHandlerExpand: Callable[[str], object] | None
    # Returns 0 to make the parse fail (XML_ERROR_NOT_STANDALONE), anything else to go on.
    NotStandaloneHandler: Callable[[], SupportsIndex] | None
    # (context, base, systemId, publicId); returns 0 to make the parse fail
    # (XML_ERROR_EXTERNAL_ENTITY_HANDLING), anything else to go on.
    ExternalEntityRefHandler: (
        Callable[[str | None, str | None, str | None, str | None], SupportsIndex] | None
    )
    # (doctypeName, systemId, publicId, has_internal_subset)
    StartDoctypeDeclHandler: Callable[[str, str | None, str | None, int], object] | None
    EndDoctypeDeclHandler: Callable[[], object] | None
    # (entityName, is_parameter_entity, value, base, systemId, publicId, notationName)
    EntityDeclHandler: (
        Callable[
            [str, int, str | None, str | None, str | None, str | None, str | None], object
        ]
        | None
    )
    # (version, encoding, standalone): standalone is -1 when the declaration omits it
    XmlDeclHandler: Callable[[str | None, str | None, int], object] | None
    # (name, model)
    ElementDeclHandler: Callable[[str, _ContentModel], object] | None
    # (elname, attname, type, default, required)
    AttlistDeclHandler: Callable[[str, str, str, str | None, int], object] | None
    # (entityName, is_parameter_entity)
    SkippedEntityHandler: Callable[[str, int], object] | None

def ParserCreate(
    encoding: str | None = None,
    namespace_separator: str | None = None,
    intern: dict[Any, Any] | None = ...,
) -> XMLParserType: ...
def ErrorString(code: int, /) -> str | None: ...

# Event streams. The value's type depends on the event, which a for-loop that unpacks the
# pair cannot narrow, so it is Any: "start" (name, attributes: dict[str, str] or, with
# ordered_attributes, list[str], or with lazy_attributes a _LazyAttributes); "end",
# "text", "comment", "end-ns" str; "pi" (target, data); "start-ns" (prefix, uri: str | None).
_EventName: TypeAlias = Literal["start", "end", "text", "comment", "pi", "start-ns", "end-ns"]
_Event: TypeAlias = tuple[_EventName, Any]

# tagwire.LazyAttributes, not a module attribute: registered as a collections.abc.Mapping;
# equal to the dict it stands for, unhashable, copied and pickled as that dict.
@final
class _LazyAttributes(Mapping[str, str]):
    def __getitem__(self, key: str, /) -> str: ...
    def __iter__(self) -> Iterator[str]: ...
    def __len__(self) -> int: ...
    def keys(self) -> KeysView[str]: ...
    def values(self) -> ValuesView[str]: ...
    def items(self) -> ItemsView[str, str]: ...
    def __reduce__(self) -> tuple[type[dict[str, str]], tuple[dict[str, str]]]: ...

class _ReadsChunks(Protocol):
    def read(self, size: int, /) -> bytes | bytearray | str: ...

@final
class _EventReader:  # tagwire.EventReader, not a module attribute
    def __iter__(self) -> Self: ...
    def __next__(self) -> _Event: ...

@final
class _IterparseIterator:  # tagwire.iterparse_iterator, not a module attribute
    def __iter__(self) -> Self: ...
    def __next__(self) -> _Event: ...
    # (line, column) of the pair handed out last; needs positions=True.
    @property
    def position(self) -> tuple[int, int] | None: ...

@final
class EventParser:
    def __new__(
        cls,
        events: Iterable[_EventName] = ("start", "end"),
        *,
        encoding: str | None = None,
        namespace_separator: str | None = None,
        intern: dict[Any, Any] | None = ...,
        ordered_attributes: bool = False,
        specified_attributes: bool = False,
        namespace_prefixes: bool = False,
        billion_laughs_maximum_amplification: _SupportsFloatOrIndex | None = None,
        billion_laughs_activation_threshold: SupportsIndex | None = None,
        alloc_tracker_maximum_amplification: _SupportsFloatOrIndex | None = None,
        alloc_tracker_activation_threshold: SupportsIndex | None = None,
        lazy_attributes: bool = False,
        reparse_deferral: bool = True,
        tag: str | Iterable[str] | None = None,
        clark_names: bool = False,
        positions: bool = False,
        forbid_dtd: bool = False,
        forbid_entities: bool = False,
        max_depth: int | None = None,
    ) -> Self: ...
    # (line, column) of the pair handed out last; needs positions=True.
    @property
    def position(self) -> tuple[int, int] | None: ...
    def feed(self, data: str | ReadableBuffer, /) -> None: ...
    def close(self) -> None: ...
    def read_events(self) -> _EventReader: ...

def iterparse(
    source: str | PathLike[str] | PathLike[bytes] | _ReadsChunks,
    events: Iterable[_EventName] = ("start", "end"),
    *,
    chunk_size: int = 65536,
    encoding: str | None = None,
    namespace_separator: str | None = None,
    intern: dict[Any, Any] | None = ...,
    ordered_attributes: bool = False,
    specified_attributes: bool = False,
    namespace_prefixes: bool = False,
    billion_laughs_maximum_amplification: _SupportsFloatOrIndex | None = None,
    billion_laughs_activation_threshold: SupportsIndex | None = None,
    alloc_tracker_maximum_amplification: _SupportsFloatOrIndex | None = None,
    alloc_tracker_activation_threshold: SupportsIndex | None = None,
    lazy_attributes: bool = False,
    reparse_deferral: bool = True,
    tag: str | Iterable[str] | None = None,
    clark_names: bool = False,
    positions: bool = False,
    forbid_dtd: bool = False,
    forbid_entities: bool = False,
    max_depth: int | None = None,
) -> _IterparseIterator: ...

# A document for records() and to_dict(): the document itself (a str or bytes-like object),
# a path, or an object with read(n).
_RecordSource: TypeAlias = str | ReadableBuffer | PathLike[str] | PathLike[bytes] | _ReadsChunks

@final
class _RecordsIterator:  # tagwire.records_iterator, not a module attribute
    def __iter__(self) -> Self: ...
    # An element's value: its text (str), None, or a dict of its attributes, children and
    # text, whose values are such values or lists of them.
    def __next__(self) -> Any: ...
    # (line, column) of the start tag of the record handed out last; needs positions=True.
    @property
    def position(self) -> tuple[int, int] | None: ...

def records(
    source: _RecordSource,
    tag: str | Iterable[str],
    *,
    attr_prefix: str = "@",
    text_key: str = "#text",
    strip_whitespace: bool = True,
    force_list: bool | str | Iterable[str] | None = None,
    comment_key: str | None = None,
    chunk_size: int = 65536,
    encoding: str | None = None,
    namespace_separator: str | None = None,
    intern: dict[Any, Any] | None = ...,
    specified_attributes: bool = False,
    billion_laughs_maximum_amplification: _SupportsFloatOrIndex | None = None,
    billion_laughs_activation_threshold: SupportsIndex | None = None,
    alloc_tracker_maximum_amplification: _SupportsFloatOrIndex | None = None,
    alloc_tracker_activation_threshold: SupportsIndex | None = None,
    reparse_deferral: bool = True,
    clark_names: bool = False,
    positions: bool = False,
    forbid_dtd: bool = False,
    forbid_entities: bool = True,
    max_depth: int | None = None,
) -> _RecordsIterator: ...
def to_dict(
    source: _RecordSource,
    *,
    attr_prefix: str = "@",
    text_key: str = "#text",
    strip_whitespace: bool = True,
    force_list: bool | str | Iterable[str] | None = None,
    comment_key: str | None = None,
    chunk_size: int = 65536,
    encoding: str | None = None,
    namespace_separator: str | None = None,
    intern: dict[Any, Any] | None = ...,
    specified_attributes: bool = False,
    billion_laughs_maximum_amplification: _SupportsFloatOrIndex | None = None,
    billion_laughs_activation_threshold: SupportsIndex | None = None,
    alloc_tracker_maximum_amplification: _SupportsFloatOrIndex | None = None,
    alloc_tracker_activation_threshold: SupportsIndex | None = None,
    reparse_deferral: bool = True,
    clark_names: bool = False,
    forbid_dtd: bool = False,
    forbid_entities: bool = True,
    max_depth: int | None = None,
) -> dict[str, Any]: ...

EXPAT_VERSION: str
version_info: tuple[int, int, int]
native_encoding: str
features: list[tuple[str, int]]

XML_PARAM_ENTITY_PARSING_NEVER: Final = 0
XML_PARAM_ENTITY_PARSING_UNLESS_STANDALONE: Final = 1
XML_PARAM_ENTITY_PARSING_ALWAYS: Final = 2

# Capsule named "tagwire.expat_CAPI" holding the record declared in include/tagwire.h.
expat_CAPI: CapsuleType

# How this build reaches Expat: linked into the module, or the system's shared library.
expat_linkage: Literal["bundled", "system"]
# Where a bundled Expat's source came from ("Debian source package expat 2.9.0-1~deb13u1").
expat_origin: str | None
# Optional Expat entry points (XML_ names) this module runs without.
expat_missing: tuple[str, ...]
