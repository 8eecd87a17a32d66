'use strict'
// Starts the S3-compatible test server on 127.0.0.1 and prints
// {"port": N} once it listens. Exits when its standard input closes, so it
// never outlives the test process that started it.
//
// Usage: node --openssl-legacy-provider s3rver_launch.js NODE_MODULES DATA_DIR [PORT]
//
// The server refuses a correctly signed request on the bucket itself when
// it is sent to "/bkt/" (a listing): it rebuilds the canonical URI as
// "/bkt". Its authentication module is loaded here with that one case
// mended; every other signature check stays its own.

// Debian 12's Node.js (18) lacks the copying array methods of ES2023 that
// the server's router calls; newer ones have them and keep their own.
for (const [name, copy] of [
  ['toReversed', (array) => array.slice().reverse()],
  ['toSorted', (array, compare) => array.slice().sort(compare)],
]) {
  if (!Array.prototype[name]) {
    Object.defineProperty(Array.prototype, name, {
      value(...args) {
        return copy(this, ...args)
      },
      writable: true,
      configurable: true,
    })
  }
}

const fs = require('node:fs')
const path = require('node:path')
const Module = require('node:module')

const [modules, directory, port] = process.argv.slice(2)
if (!modules || !directory) {
  console.error('usage: s3rver_launch.js NODE_MODULES DATA_DIR [PORT]')
  process.exit(2)
}

const authentication = require.resolve('@20minutes/s3rver/lib/middleware/authentication.js', {
  paths: [modules],
})
const source = fs.readFileSync(authentication, 'utf8')
const keyBlock =
  '      if (ctx.params.key) {\n' +
  '        canonicalizedResource += `/${ctx.params.key}`\n' +
  '      }\n'
if (!source.includes(keyBlock)) {
  console.error(`s3rver_launch.js: the key block to mend is not in ${authentication}`)
  process.exit(3)
}
const mended = source.replace(
  keyBlock,
  keyBlock.trimEnd() +
    " else if (ctx.path.endsWith('/')) {\n" +
    "        canonicalizedResource += '/'\n" +
    '      }\n'
)
const patched = new Module(authentication, null)
patched.filename = authentication
patched.paths = Module._nodeModulePaths(path.dirname(authentication))
patched._compile(mended, authentication)
patched.loaded = true
require.cache[authentication] = patched

const S3rver = require(require.resolve('@20minutes/s3rver', { paths: [modules] }))
new S3rver({
  directory,
  address: '127.0.0.1',
  port: Number(port || 0),
  silent: true,
  vhostBuckets: false,
  configureBuckets: [{ name: 'bkt', configs: [] }],
})
  .run()
  .then((address) => process.stdout.write(`${JSON.stringify({ port: address.port })}\n`))
  .catch((error) => {
    console.error(`s3rver_launch.js: ${error.stack || error}`)
    process.exit(4)
  })

process.stdin.on('end', () => process.exit(0))
process.stdin.resume()
