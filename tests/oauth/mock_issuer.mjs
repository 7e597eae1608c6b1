// The signer behind the tests' authorisation server (oauth_peer.py): oauth2-mock-server on
// 127.0.0.1, on an ephemeral port, with a fresh RSA key.
//
// usage: node mock_issuer.mjs PREFIX   (PREFIX: where npm installed oauth2-mock-server)
//
// The front forwards each grant it has checked to /token, with two fields of its own: envoy_user
// (the token's subject) and envoy_lifetime (seconds until it expires). Each token gets a jti of
// its own. Prints "READY <port>" and
// runs until SIGTERM.
import { randomUUID } from 'node:crypto';
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

const prefix = process.argv[2];
const require = createRequire(prefix + '/package.json');
const { OAuth2Server } = await import(pathToFileURL(require.resolve('oauth2-mock-server')).href);

const server = new OAuth2Server();
await server.issuer.keys.generate('RS256');
server.service.on('beforeTokenSigning', (token, req) => {
  const body = req.body || {};
  if (body.envoy_user) token.payload.sub = body.envoy_user;
  // Two tokens signed in the same second for the same user must still differ.
  token.payload.jti = randomUUID();
  if (body.envoy_lifetime) token.payload.exp = token.payload.iat + Number(body.envoy_lifetime);
});
server.service.on('beforeResponse', (response, req) => {
  const body = req.body || {};
  if (body.envoy_lifetime) response.body.expires_in = Number(body.envoy_lifetime);
});
await server.start(0, '127.0.0.1');
process.on('SIGTERM', async () => {
  await server.stop();
  process.exit(0);
});
console.log(`READY ${server.address().port}`);
