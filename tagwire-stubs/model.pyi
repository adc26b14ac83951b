# tagwire.model: the numbers in the content-model tuples that ElementDeclHandler receives.
from typing import Final

# Content types (item 0 of a model tuple)
XML_CTYPE_EMPTY: Final = 1
XML_CTYPE_ANY: Final = 2
XML_CTYPE_MIXED: Final = 3
XML_CTYPE_NAME: Final = 4
XML_CTYPE_CHOICE: Final = 5
XML_CTYPE_SEQ: Final = 6

# Quantifiers (item 1)
XML_CQUANT_NONE: Final = 0
XML_CQUANT_OPT: Final = 1
XML_CQUANT_REP: Final = 2
XML_CQUANT_PLUS: Final = 3
