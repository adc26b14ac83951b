"""The values of tagwire.to_dict and tagwire.records, built in Python over tagwire's handlers.

This is the algorithm of the ecosystem's most used XML-to-dict converter (the one whose
values records() and to_dict() follow), with its defaults, written from its documented
rules: a small class whose start, end, character-data, comment and namespace-declaration
handlers keep a stack of (value, text pieces) and build the same dicts. It keeps the work the
converter does per event (the path of open elements, the depth test of its streaming mode,
the hooks it consults), so that bench/records.py measures what running that converter over
tagwire costs; tests/test_records.py checks the C builder against it on generated documents.
"""

import tagwire

_DEFAULTS = dict(attr_prefix="@", text_key="#text", strip_whitespace=True, force_list=None,
                 comment_key=None, namespace_separator=None, clark_names=False,
                 forbid_entities=True)


class DictBuilder:
    """Handlers that build the value of every element; with tag, only of the elements that
    match it outside one that does (the records), collected in .records."""

    def __init__(self, tag=None, **options):
        unknown = set(options) - set(_DEFAULTS)
        if unknown:
            raise TypeError("unknown options: %s" % ", ".join(sorted(unknown)))
        o = dict(_DEFAULTS, **options)
        self.attr_prefix = o["attr_prefix"]
        self.text_key = o["text_key"]
        self.strip = o["strip_whitespace"]
        force = o["force_list"]
        self.force_all = force is True
        if force is None or isinstance(force, bool):
            self.force = set()
        else:
            self.force = {force} if isinstance(force, str) else set(force)
        self.comment_key = o["comment_key"]
        self.separator = o["namespace_separator"]
        self.clark = o["clark_names"]
        self.forbid_entities = o["forbid_entities"]
        self.tags = None if tag is None else ({tag} if isinstance(tag, str) else set(tag))
        self.path = []          # (name, attributes or None) of every open element
        self.stack = []         # (item, data) of the parent of every element being built
        self.item = None        # the value being built: None or a dict
        self.data = []          # its text pieces
        self.declarations = {}  # namespace declarations of the next start tag
        self.record_depth = None if tag is None else 0  # path length of the open record
        self.records = []

    # Names as the options give them.
    def name(self, name):
        if self.clark and self.separator:
            uri, sep, local = name.rpartition(self.separator)
            if sep:
                return "{%s}%s" % (uri, local)
        return name

    def building(self):
        return self.record_depth is None or self.record_depth > 0

    def start_ns(self, prefix, uri):
        self.declarations[prefix or ""] = uri

    def start(self, name, attrs):
        name = self.name(name)
        attributes = dict(zip(attrs[0::2], attrs[1::2]))
        declarations = self.declarations
        self.declarations = {}
        self.path.append((name, attributes or None))
        if self.record_depth == 0:
            if name not in self.tags:
                return
            self.record_depth = len(self.path)
        if not self.building():
            return
        item = {self.attr_prefix + self.name(k): v for k, v in attributes.items()}
        if declarations:
            item[self.attr_prefix + "xmlns"] = declarations
        self.stack.append((self.item, self.data))
        self.item = item or None
        self.data = []

    def end(self, name):
        name = self.name(name)
        if self.building():
            data = "".join(self.data) if self.data else None
            item = self.item
            self.item, self.data = self.stack.pop()
            if self.strip and data:
                data = data.strip() or None
            if item is not None:
                if data:
                    self.push(item, self.text_key, data)
                value = item
            else:
                value = data
            if self.record_depth == len(self.path):
                self.records.append(value)
                self.record_depth = 0
            else:
                self.item = self.push(self.item, name, value)
        self.path.pop()

    def characters(self, data):
        if self.building():
            self.data.append(data)

    def comment(self, data):
        if not self.building():
            return
        if self.strip:
            data = data.strip()
        self.item = self.push(self.item, self.comment_key, data)

    def entity(self, name, *args):
        raise ValueError("entity declaration %r refused" % name)

    def push(self, item, key, value):
        if item is None:
            item = {}
        if key in item:
            there = item[key]
            if isinstance(there, list):
                there.append(value)
            else:
                item[key] = [there, value]
        elif self.force_all or key in self.force:
            item[key] = [value]
        else:
            item[key] = value
        return item

    def parser(self):
        p = tagwire.ParserCreate(None, self.separator)
        p.ordered_attributes = True
        p.buffer_text = True
        p.StartElementHandler = self.start
        p.EndElementHandler = self.end
        p.CharacterDataHandler = self.characters
        if self.comment_key is not None:
            p.CommentHandler = self.comment
        if self.separator is not None:
            p.StartNamespaceDeclHandler = self.start_ns
        if self.forbid_entities:
            p.EntityDeclHandler = self.entity
        return p


def to_dict(doc, **options):
    """What tagwire.to_dict(doc, **options) gives, for a str or bytes document."""
    builder = DictBuilder(**options)
    builder.parser().Parse(doc, True)
    return builder.item


def records(doc, tag, **options):
    """The list of what tagwire.records(doc, tag, **options) hands out."""
    builder = DictBuilder(tag, **options)
    builder.parser().Parse(doc, True)
    return builder.records
