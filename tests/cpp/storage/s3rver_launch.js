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
// mended; every other signature check stays its own. Its uploads are made
// atomic below.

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

// The server writes an object, its checksum and its metadata in place, so
// a client killed halfway through an upload leaves a cut object under the
// key, and a server stopped halfway through a write leaves cut files that
// fail every later listing; S3 shows neither: there a PUT replaces the
// object whole or not at all. Here every file is written under a temporary
// name (which listings pass over) and renamed onto its own once whole.
let partials = 0
const partialName = (file) => `${file}.partial-${process.pid}-${++partials}`
async function atomically(file, write) {
  const partial = partialName(file)
  try {
    const written = await write(partial)
    await fs.promises.rename(partial, file)
    return written
  } catch (error) {
    await fs.promises.rm(partial, { force: true })
    throw error
  }
}
const writeFile = fs.promises.writeFile
fs.promises.writeFile = (file, data, options) =>
  typeof file === 'string'
    ? atomically(file, (partial) => writeFile(partial, data, options))
    : writeFile(file, data, options)

const FilesystemStore = require(
  require.resolve('@20minutes/s3rver/lib/stores/filesystem.js', { paths: [modules] })
)
if (typeof FilesystemStore.prototype.putContent !== 'function') {
  console.error('s3rver_launch.js: the store has no putContent to make atomic')
  process.exit(3)
}
const putContent = FilesystemStore.prototype.putContent
FilesystemStore.prototype.putContent = function (objectPath, content) {
  return atomically(objectPath, (partial) => putContent.call(this, partial, content))
}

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
