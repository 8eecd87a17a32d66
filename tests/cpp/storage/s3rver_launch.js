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

// It also writes an object's bytes straight under the object's name as
// they arrive, so a client killed in the middle of an upload leaves a
// shorter object that the server then serves as complete. S3 makes an
// object visible only once its whole body arrived; the store's putObject
// is replaced here by one that writes beside the object and renames.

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

const FilesystemStore = require(
  require.resolve('@20minutes/s3rver/lib/stores/filesystem.js', { paths: [modules] })
)
if (typeof FilesystemStore.prototype.putObject !== 'function') {
  console.error('s3rver_launch.js: the filesystem store has no putObject to replace')
  process.exit(3)
}
let partials = 0
FilesystemStore.prototype.putObject = async function putObject(object) {
  const objectPath = this.getResourcePath(object.bucket, object.key, 'object')
  await fs.promises.mkdir(path.dirname(objectPath), { recursive: true })
  // Not a name the store lists: those end in "._S3rver_object".
  const partial = `${objectPath}.${process.pid}-${++partials}.partial`
  let size, md5
  if (Buffer.isBuffer(object.content)) {
    await fs.promises.writeFile(partial, object.content)
    ;[size, md5] = [object.content.length, require('node:crypto').createHash('md5').update(object.content).digest('hex')]
  } else {
    ;[size, md5] = await this.putContent(partial, object.content)
  }
  await this.putMetadata(object.bucket, object.key, object.metadata, md5)
  await fs.promises.rename(partial, objectPath)
  return { size, md5 }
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
