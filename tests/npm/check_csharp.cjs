// Parses C# files with tree-sitter's C# grammar and lists every syntax error: node check_csharp.cjs FILE...
// Prints one line per problem ("file:line:column: ...") and exits 1 when there is any.
'use strict';
const { Parser, Language } = require('web-tree-sitter');
const fs = require('fs');

(async () => {
  await Parser.init();
  const grammar = await Language.load(require.resolve('tree-sitter-c-sharp/tree-sitter-c_sharp.wasm'));
  const parser = new Parser();
  parser.setLanguage(grammar);
  let problems = 0;
  for (const file of process.argv.slice(2)) {
    const tree = parser.parse(fs.readFileSync(file, 'utf8'));
    const walk = (node) => {
      if (node.isError || node.isMissing) {
        problems++;
        const at = `${file}:${node.startPosition.row + 1}:${node.startPosition.column + 1}`;
        console.log(node.isMissing ? `${at}: missing ${node.type}` : `${at}: syntax error near ${JSON.stringify(node.text.slice(0, 40))}`);
        return;
      }
      if (node.hasError) for (const child of node.children) walk(child);
    };
    walk(tree.rootNode);
  }
  process.exit(problems ? 1 : 0);
})().catch((e) => {
  console.error(e);
  process.exit(2);
});
