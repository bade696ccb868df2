// Every dialog of every page is a modal dialog to assistive technology (role "dialog",
// aria-modal, named by its heading); focus moves into it when it opens and back to the button
// that opened it when it closes, by Escape or by its own close button.
'use strict';
const { args, waitUntil, waitForPageIdle, check, checkEqual, openPage, run } = require('./harness');

// Page, the button that opens the dialog, the dialog, the dialog's close button.
const DIALOGS = [
    ['/dashboard/storage', 'button:text-is("Add Tenant")', 'add-tenant-modal', '.modal-close'],
    ['/dashboard/databases', 'button:text-is("Add Source")', 'add-source-modal', '.modal-close'],
    ['/dashboard/nfs', 'button:text-is("Add Export")', 'add-export-modal', '.modal-close'],
    ['/dashboard/nfs', 'button:text-is("Add Mount")', 'add-mount-modal', '.modal-close'],
    ['/dashboard/nfs', 'button:text-is("Preview Config")', 'ganesha-config-modal', '.modal-close'],
    ['/dashboard/vector', '.page-header button:text-is("Ingest Text")', 'ingest-modal', '.modal-close'],
    ['/dashboard/vector', 'button:text-is("Add Namespace")', 'add-namespace-modal', '.modal-close'],
    ['/dashboard/science', '#providers-table button:text-is("Configure")', 'auth-modal', '.modal-close'],
    ['/dashboard/agents', 'button:text-is("Create Agent")', 'edit-modal', '.modal-close'],
    ['/dashboard/virozuzavi', 'button:text-is("Add Forge")', 'add-forge-modal', '.btn-close'],
    ['/dashboard/virozuzavi', 'button:text-is("Create Skill")', 'skill-wizard-modal', '.btn-close'],
    ['/dashboard/virozuzavi', 'button:text-is("Create Automation")', 'automation-wizard-modal', '.btn-close'],
];

run(async context => {
    for (const [path, opener, id, closer] of DIALOGS) {
        const page = await openPage(context, path);
        check(await waitForPageIdle(page), path + ' loaded');
        const what = path + ' #' + id;
        const names = await page.evaluate(id => {
            const m = document.getElementById(id);
            const label = m.getAttribute('aria-labelledby');
            return [m.getAttribute('role'), m.getAttribute('aria-modal'), label ? (document.getElementById(label) || {}).textContent : null];
        }, id);
        check(names[0] === 'dialog' && names[1] === 'true' && !!names[2], what + ': role, aria-modal and name ' + JSON.stringify(names));
        for (const how of ['Escape', 'close button']) {
            const button = page.locator(opener).first();
            await button.click();
            await page.locator('#' + id).waitFor();
            const inside = await page.evaluate(id => document.getElementById(id).contains(document.activeElement), id);
            check(inside, what + ': focus moves into the dialog (' + await page.evaluate(() => document.activeElement.outerHTML.slice(0, 60)) + ')');
            if (how === 'Escape') await page.keyboard.press('Escape');
            else await page.locator('#' + id + ' ' + closer).first().click();
            await waitUntil(async () => !(await page.isVisible('#' + id)));
            const back = await button.evaluate(el => document.activeElement === el);
            check(back, what + ': focus back on its opener after the ' + how + ' (' + await page.evaluate(() => document.activeElement.tagName) + ')');
        }
        checkEqual(page.errors, [], what + ' without script errors');
        await page.close();
    }
});
