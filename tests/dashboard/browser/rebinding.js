// A page served under a name that is not the daemon's (--loopback-name, resolved to the daemon's
// address as a rebound DNS name would be) is same-origin with the daemon there, and Chromium
// sends neither Origin nor any Sec-Fetch-* header on its same-origin GETs: only the Host header
// tells such a page apart. With --allowed yes the operator listed the name (--allowed-host),
// and the page reads as the dashboard does.
'use strict';
const { args, check, checkEqual, run } = require('./harness');

const SECRET = 'SECRET-README-7f3a';
const READS = ['/api/v1/tenants', '/api/v1/storage/acme/readme.txt', '/api/v1/git/repos', '/api/v1/data/sources',
    '/api/v1/tenants/acme'];

// What the page at `origin` gets from fetching each read route itself.
async function readsFrom(context, origin) {
    const page = await context.newPage();
    // The answer to the page itself does not matter: its origin is what the reads are sent from.
    await page.goto(origin + '/dashboard');
    const answers = await page.evaluate(async paths => {
        const out = [];
        for (const path of paths) {
            const r = await fetch(path);
            out.push({ path, status: r.status, body: await r.text() });
        }
        return out;
    }, READS);
    await page.close();
    return answers;
}

run(async context => {
    const api = args.base + '/api/v1';
    check((await context.request.post(api + '/tenants', { data: { id: 'acme' } })).ok(), 'tenant acme made');
    check((await context.request.put(api + '/storage/acme/readme.txt', { data: SECRET })).ok(), 'file stored');

    const port = new URL(args.base).port;
    const allowed = args.allowed === 'yes';
    const foreign = await readsFrom(context, 'http://' + args['loopback-name'] + ':' + port);
    for (const answer of foreign) {
        if (allowed) {
            checkEqual(answer.status, 200, answer.path + ' read by a page under a listed name');
        } else {
            checkEqual(answer.status, 403, answer.path + ' refused to a page under a foreign name');
            check(!answer.body.includes(SECRET) && !answer.body.includes('acme'),
                answer.path + ': nothing of the data in the refusal');
            check(answer.body.includes('allowed_hosts'), answer.path + ': the refusal names allowed_hosts');
        }
    }
    // The dashboard's own origin reads as before.
    for (const answer of await readsFrom(context, args.base)) {
        checkEqual(answer.status, 200, answer.path + ' read under the daemon\'s own address');
    }
});
