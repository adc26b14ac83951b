# Sphinx configuration for tagwire's documentation; scripts/docs builds it with warnings
# as errors. The reference is written by hand: the module's docstrings are short and
# fixed, and the pages say more (units, ranges, what each handler receives).
import importlib.metadata

project = "tagwire"
author = "the tagwire developers"
copyright = "2026, the tagwire developers"
# The installed distribution's version, the one users ask for the same way.
release = importlib.metadata.version("tagwire")
version = ".".join(release.split(".")[:2])

extensions = []
exclude_patterns = ["_build"]
templates_path = []
default_role = "code"
primary_domain = "py"
add_module_names = False  # "XMLParserType.Parse", not "tagwire.XMLParserType.Parse"
highlight_language = "python3"

# Every cross-reference must resolve; only the built-in names, which no inventory of this
# offline build describes, are let through.
nitpicky = True
nitpick_ignore_regex = [
    ("py:(class|exc|obj|func|data)",
     r"(str|bytes|bytearray|int|bool|dict|list|tuple|object|None|memoryview|callable"
     r"|Exception|TypeError|ValueError|RuntimeError|MemoryError|OverflowError|LookupError"
     r"|AttributeError|UnicodeDecodeError|RecursionError|os\.PathLike)"),
]

html_theme = "alabaster"
html_title = f"tagwire {release}"
html_static_path = []
html_theme_options = {
    "description": "Expat for Python, in C++",
    "fixed_sidebar": True,
    "page_width": "1250px",
    "body_max_width": "none",
}
