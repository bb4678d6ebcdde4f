// The parser of the rule language, written by hand: it reads the scanner's
// tokens and builds classes, matchers and expressions in the current engine.
#pragma once

class RuleScanner;
class QVClassificationEngine;

// 0: parsed (every syntax error was got past); 1: a syntax error it could not
// get past (the input ended inside a statement); 2: the parse stack passed
// its limit ("memory exhausted").
int parseRules(RuleScanner &scanner, QVClassificationEngine &engine);
